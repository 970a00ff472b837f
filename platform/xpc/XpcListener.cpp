#include "platform/xpc/XpcListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velora::xpc {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

XpcListener::XpcListener(std::filesystem::path endpoint, uid_t owner, Delegate& delegate)
    : endpoint_(std::move(endpoint)), owner_(owner), delegate_(delegate) {}

XpcListener::~XpcListener() {
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the blocked accept
    if (thread_.joinable()) thread_.join();
}

void XpcListener::resume() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = endpoint_.native();
    if (path.size() > 103 || path.find('\0') != std::string::npos) {
        errno = ENAMETOOLONG;
        fail("endpoint path");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            errno = EEXIST;
            fail("endpoint path is taken");
        }
        if (::unlink(path.c_str()) != 0) fail("unlink old endpoint");
    }

    files::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) fail("socket");
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::chown(path.c_str(), owner_, ::getegid()) != 0) fail("chown endpoint");
    if (::chmod(path.c_str(), 0600) != 0) fail("chmod endpoint");
    if (::listen(socket.get(), 16) != 0) fail("listen");
    listener_ = std::move(socket);
    thread_ = std::thread(&XpcListener::acceptLoop, this);
}

void XpcListener::acceptLoop() {
    for (;;) {
        files::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // until a descriptor is freed
                continue;
            }
            return;  // shut down
        }
        auto connection = XpcConnection::adopt(std::move(client));
        if (connection && !delegate_.shouldAccept(*connection)) connection->invalidate();
    }
}

}  // namespace velora::xpc

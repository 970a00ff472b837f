#include "platform/socket/ListeningSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/socket/LocalAddress.h"
#include "platform/socket/SocketIO.h"

namespace velora::socket {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A name beside `path` of the same length, so that it fits wherever the path does.
std::string bindingName(const std::string& path) {
    std::string name = path;
    name.back() = name.back() == '~' ? '#' : '~';
    return name;
}

}  // namespace

UniqueFd listenAt(const std::string& path, uid_t owner, mode_t mode, int backlog) {
    if (path.empty() || path.back() == '/') {
        errno = EINVAL;
        fail("socket path");
    }
    const std::string binding = bindingName(path);
    const auto address = localAddress(binding);
    if (!address) {
        errno = ENAMETOOLONG;
        fail("socket path");
    }

    // What a crash left under the binding name goes; anything but a socket there is not ours.
    struct stat old {};
    if (::lstat(binding.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            errno = EEXIST;
            fail("socket binding name is taken");
        }
        if (::unlink(binding.c_str()) != 0) fail("unlink old binding");
    }

    auto socket = makeLocalStreamSocket();
    if (!socket) fail("socket");
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) fail("bind");
    // The mode first: once the socket is another user's, changing it would take CAP_FOWNER.
    if (::chmod(binding.c_str(), mode) != 0 || ::chown(binding.c_str(), owner, ::getegid()) != 0 ||
        ::listen(socket.get(), backlog) != 0 || ::rename(binding.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(binding.c_str());
        errno = error;
        fail("listen");
    }
    return socket;
}

}  // namespace velora::socket

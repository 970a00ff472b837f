#include "platform/xpc/XpcListener.h"

#include "platform/socket/ListeningSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velora::xpc {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

XpcListener::XpcListener(std::filesystem::path endpoint, uid_t owner, Delegate& delegate)
    : endpoint_(std::move(endpoint)), owner_(owner), delegate_(delegate) {}

XpcListener::~XpcListener() {
    stopping_.store(true);
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the blocked accept
    if (thread_.joinable()) thread_.join();
}

void XpcListener::resume() {
    const std::string& path = endpoint_.native();
    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0 && !S_ISSOCK(old.st_mode)) {
        errno = EEXIST;
        fail("endpoint path is taken");
    }
    listener_ = socket::listenAt(path, owner_, 0600, 16);
    thread_ = std::thread(&XpcListener::acceptLoop, this);
}

void XpcListener::acceptLoop() {
    for (;;) {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (stopping_.load()) return;
            // Out of descriptors or memory, or a peer gone before it was taken: none of these
            // ends the service. A short pause lets resources come back instead of spinning.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(acceptRetryPause);
            continue;
        }
        auto slot = takeSlot();
        if (!slot) continue;  // closed at once
        auto connection = XpcConnection::adopt(std::move(client), std::move(slot));
        if (connection && !delegate_.shouldAccept(*connection)) connection->invalidate();
    }
}

namespace {

// One of the listener's connection slots, given back when the connection that holds it goes.
class Slot {
public:
    explicit Slot(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {}
    ~Slot() { live_->fetch_sub(1); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::shared_ptr<std::atomic<int>> live_;
};

}  // namespace

std::shared_ptr<void> XpcListener::takeSlot() {
    if (live_->fetch_add(1) >= maxConnections) {
        live_->fetch_sub(1);
        return nullptr;
    }
    return std::make_shared<Slot>(live_);
}

}  // namespace velora::xpc

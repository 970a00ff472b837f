#pragma once

#include "platform/xpc/XpcConnection.h"
#include "runtime/UniqueFd.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace velora::xpc {

// The daemon's service endpoint: a stream socket in the helper folder that only `owner` may
// connect to. Each new connection is offered to the delegate on the listener's thread; one the
// delegate refuses is closed at once. At most maxConnections live at a time: one beyond them is
// closed before anything about its peer is looked up.
class XpcListener {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual bool shouldAccept(XpcConnection& connection) = 0;
    };

    static constexpr int maxConnections = 8;
    static constexpr std::chrono::milliseconds acceptRetryPause{50};

    XpcListener(std::filesystem::path endpoint, uid_t owner, Delegate& delegate);
    ~XpcListener();
    XpcListener(const XpcListener&) = delete;
    XpcListener& operator=(const XpcListener&) = delete;

    // Creates the endpoint (replacing a socket left by an earlier run, never any other file), owned
    // by `owner` with mode 0600, and starts accepting. Throws std::system_error.
    void resume();

private:
    void acceptLoop();
    // A token the connection holds for its life; none when every slot is taken.
    std::shared_ptr<void> takeSlot();

    std::filesystem::path endpoint_;
    uid_t owner_;
    Delegate& delegate_;
    UniqueFd listener_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace velora::xpc

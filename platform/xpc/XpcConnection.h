#pragma once

#include "platform/codesign/Requirement.h"
#include "platform/socket/FramedSocket.h"
#include "platform/socket/PeerProcess.h"
#include "platform/xpc/ExportedObject.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velora::xpc {

struct XpcRequest;

// The daemon's end of one client connection. Until `resume()` nothing is read. Once resumed, one
// reader thread checks the client's code against the requirement before it reads anything, then
// takes the client's calls in order, checks the code again before each one, and passes them to
// the exported object; replies go back in frames of their own. The connection ends for good
// (invalidation) at end of input, a reset, a frame or message it cannot take, a failed code check,
// or `invalidate()`; the invalidation handler then runs exactly once, and later replies are dropped.
class XpcConnection : public std::enable_shared_from_this<XpcConnection> {
public:
    using InvalidationHandler = std::function<void()>;

    // No value when the peer cannot be identified; the socket is then closed. `slot` is held for
    // as long as the connection lives (the listener counts its connections by it).
    static std::shared_ptr<XpcConnection> adopt(UniqueFd socket, std::shared_ptr<void> slot = nullptr);

    XpcConnection(const XpcConnection&) = delete;
    XpcConnection& operator=(const XpcConnection&) = delete;

    uid_t effectiveUID() const { return peer_.effectiveUID(); }
    pid_t pid() const { return peer_.pid(); }

    // False, and no requirement set, for a text that is not a requirement.
    bool setCodeSigningRequirement(const std::string& text);
    void setCodeSigningRequirement(codesign::Requirement requirement) { requirement_ = std::move(requirement); }
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setInvalidationHandler(InvalidationHandler handler);

    // Starts the reader; when no thread can be had the connection ends at once instead.
    void resume();
    void invalidate();

private:
    XpcConnection(socket::PeerProcess peer, UniqueFd socket, std::shared_ptr<void> slot);
    static void readLoop(std::shared_ptr<XpcConnection> self);
    bool peerSatisfiesRequirement() const;
    bool dispatch(XpcRequest request);
    Reply replyFor(std::int64_t id);
    void endConnection();

    socket::PeerProcess peer_;
    socket::FramedSocket stream_;
    std::shared_ptr<void> slot_;
    std::optional<codesign::Requirement> requirement_;
    std::shared_ptr<ExportedObject> exported_;
    InvalidationHandler onInvalidation_;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> invalidated_{false};
};

}  // namespace velora::xpc

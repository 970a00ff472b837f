#pragma once

#include "platform/codesign/Requirement.h"
#include "platform/xpc/FrameStream.h"
#include "platform/xpc/HelperInterface.h"
#include "platform/xpc/PeerProcess.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velora::xpc {

struct XpcRequest;

// The daemon's end of one client connection. Until `resume()` nothing is read. Once resumed, one
// reader thread takes the client's calls in order, checks the client's code against the
// requirement before each one, and passes them to the exported object; replies go back in frames
// of their own. The connection ends for good (invalidation) at end of input, a reset, a frame or
// message it cannot take, a failed code check, or `invalidate()`; the invalidation handler then
// runs exactly once, and later replies are dropped.
class XpcConnection : public std::enable_shared_from_this<XpcConnection> {
public:
    using InvalidationHandler = std::function<void()>;

    // No value when the peer cannot be identified; the socket is then closed.
    static std::shared_ptr<XpcConnection> adopt(files::UniqueFd socket);

    XpcConnection(const XpcConnection&) = delete;
    XpcConnection& operator=(const XpcConnection&) = delete;

    uid_t effectiveUID() const { return peer_.effectiveUID(); }
    pid_t pid() const { return peer_.pid(); }

    // False, and no requirement set, for a text that is not a requirement.
    bool setCodeSigningRequirement(const std::string& text);
    void setExportedObject(std::shared_ptr<HelperInterface> object);
    void setInvalidationHandler(InvalidationHandler handler);

    void resume();
    void invalidate();

private:
    XpcConnection(files::UniqueFd socket, PeerProcess peer);
    static void readLoop(std::shared_ptr<XpcConnection> self);
    bool dispatch(XpcRequest request);
    Reply replyFor(std::int64_t id);
    void endConnection();

    FrameStream stream_;
    PeerProcess peer_;
    std::optional<codesign::Requirement> requirement_;
    std::shared_ptr<HelperInterface> exported_;
    InvalidationHandler onInvalidation_;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> invalidated_{false};
};

}  // namespace velora::xpc

#include "platform/xpc/XpcConnection.h"

#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"

#include <thread>

namespace velora::xpc {

std::shared_ptr<XpcConnection> XpcConnection::adopt(files::UniqueFd socket) {
    auto peer = PeerProcess::of(socket.get());
    if (!peer) return nullptr;
    return std::shared_ptr<XpcConnection>(new XpcConnection(std::move(socket), std::move(*peer)));
}

XpcConnection::XpcConnection(files::UniqueFd socket, PeerProcess peer)
    : stream_(std::move(socket)), peer_(std::move(peer)) {}

bool XpcConnection::setCodeSigningRequirement(const std::string& text) {
    requirement_ = codesign::Requirement::parse(text);
    return requirement_.has_value();
}

void XpcConnection::setExportedObject(std::shared_ptr<HelperInterface> object) { exported_ = std::move(object); }

void XpcConnection::setInvalidationHandler(InvalidationHandler handler) { onInvalidation_ = std::move(handler); }

void XpcConnection::resume() {
    if (resumed_.exchange(true)) return;
    std::thread(&XpcConnection::readLoop, shared_from_this()).detach();
}

void XpcConnection::invalidate() {
    stream_.shutdown();
    // A connection never resumed has no reader to notice; it ends here.
    if (!resumed_.load()) endConnection();
}

void XpcConnection::endConnection() {
    if (invalidated_.exchange(true)) return;
    stream_.shutdown();
    if (onInvalidation_) onInvalidation_();
}

void XpcConnection::readLoop(std::shared_ptr<XpcConnection> self) {
    try {
        for (;;) {
            auto request = XpcRequest::decode(self->stream_.read());
            if (!request || !self->dispatch(std::move(*request))) break;
        }
    } catch (const FrameStream::Error&) {
    }
    self->endConnection();
}

bool XpcConnection::dispatch(XpcRequest request) {
    // The code is checked for every message: a client may exec another program after connecting.
    if (!requirement_ || !exported_) return false;
    auto hash = peer_.runningCodeHash();
    if (!hash || !requirement_->isSatisfiedBy(*hash)) return false;

    if (request.selector == startSelector && request.data) {
        exported_->start(std::move(*request.data), replyFor(request.id));
    } else if (request.selector == stopSelector && !request.data) {
        exported_->stop(replyFor(request.id));
    } else if (request.selector == statusSelector && !request.data) {
        exported_->status(replyFor(request.id));
    } else {
        return false;  // not a call of the interface
    }
    return true;
}

Reply XpcConnection::replyFor(std::int64_t id) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [weak = weak_from_this(), id, answered](bool value, std::string message) {
        if (answered->exchange(true)) return;
        auto self = weak.lock();
        if (!self || self->invalidated_.load()) return;
        // Replies are written by whoever answers (the helper's own queue) and must never make it
        // wait: a client that leaves its replies unread until the socket is full is dropped.
        try {
            self->stream_.write(XpcReply{id, value, std::move(message)}.encode(), FrameStream::Clock::now());
        } catch (const FrameStream::Error&) {
            self->stream_.shutdown();  // the reader notices and ends the connection
        }
    };
}

}  // namespace velora::xpc

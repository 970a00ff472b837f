#include "platform/xpc/XpcConnection.h"

#include <system_error>
#include <thread>

#include "platform/codesign/CodeDirectory.h"
#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"

namespace velora::xpc {

std::shared_ptr<XpcConnection> XpcConnection::adopt(UniqueFd socket, std::shared_ptr<void> slot) {
    auto peer = socket::PeerProcess::of(socket.get());
    if (!peer) return nullptr;
    try {
        return std::shared_ptr<XpcConnection>(new XpcConnection(std::move(*peer), std::move(socket), std::move(slot)));
    } catch (const socket::FramedSocket::Error&) {
        return nullptr;
    }
}

XpcConnection::XpcConnection(socket::PeerProcess peer, UniqueFd socket, std::shared_ptr<void> slot)
    : peer_(std::move(peer)), stream_(std::move(socket)), slot_(std::move(slot)) {}

bool XpcConnection::setCodeSigningRequirement(const std::string& text) {
    requirement_ = codesign::Requirement::parse(text);
    return requirement_.has_value();
}

void XpcConnection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    exported_ = std::move(object);
}

void XpcConnection::setInvalidationHandler(InvalidationHandler handler) {
    onInvalidation_ = std::move(handler);
}

void XpcConnection::resume() {
    if (resumed_.exchange(true)) return;
    try {
        std::thread(&XpcConnection::readLoop, shared_from_this()).detach();
    } catch (const std::system_error&) {
        endConnection();  // out of threads: this connection is refused, the daemon goes on
    }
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

bool XpcConnection::peerSatisfiesRequirement() const {
    if (!requirement_) return false;
    const auto image = peer_.openImage();
    return image && codesign::satisfies(image->get(), *requirement_);
}

void XpcConnection::readLoop(std::shared_ptr<XpcConnection> self) {
    try {
        // Nothing is read from a peer whose code is not the client's.
        if (self->exported_ && self->peerSatisfiesRequirement()) {
            for (;;) {
                auto request = XpcRequest::decode(self->stream_.read(std::nullopt));
                if (!request || !self->dispatch(std::move(*request))) break;
            }
        }
    } catch (const socket::FramedSocket::Error&) {
    }
    self->endConnection();
}

bool XpcConnection::dispatch(XpcRequest request) {
    // The code is checked for every message: a client may exec another program after connecting.
    if (!peerSatisfiesRequirement()) return false;
    return exported_->call(request.selector, std::move(request.data), replyFor(request.id));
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
            self->stream_.write(XpcReply{id, value, std::move(message)}.encode(), socket::uptimeNow());
        } catch (const socket::FramedSocket::Error&) {
            self->stream_.shutdown();  // the reader notices and ends the connection
        }
    };
}

}  // namespace velora::xpc

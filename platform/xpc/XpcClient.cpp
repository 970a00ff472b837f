/*
 * Sends requests to a service over a local socket and waits for each answer, turning socket-layer
 * errors into the client's own. A client exists only once connected; each call then numbers,
 * encodes and writes a request and reads frames until its reply arrives.
 */
#include "platform/xpc/XpcClient.h"

#include <sys/socket.h>

#include "platform/socket/LocalAddress.h"
#include "platform/socket/SocketIO.h"
#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"

namespace velora::xpc {

std::unique_ptr<XpcClient> XpcClient::connect(const std::filesystem::path& endpoint) {
    const auto address = socket::localAddress(endpoint.native());
    if (!address) throw Error(Failure::connect);
    auto socket = socket::makeLocalStreamSocket();
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        throw Error(Failure::connect);
    try {
        return std::unique_ptr<XpcClient>(new XpcClient(std::move(socket)));
    } catch (const socket::FramedSocket::Error&) {
        throw Error(Failure::connect);
    }
}

XpcClient::Answer XpcClient::call(std::string_view selector, std::optional<Bytes> data,
                                  std::chrono::milliseconds timeout) {
    // Held for the whole exchange, so two threads cannot take each other's replies; it also guards
    // `nextId_`.
    std::lock_guard guard(callLock_);
    // Computed after the lock is taken, so waiting behind another call does not use up this one's
    // time.
    const double deadline = socket::uptimeNow() + std::chrono::duration<double>(timeout).count();
    XpcRequest request{nextId_++, std::string(selector), std::move(data)};
    try {
        stream_.write(request.encode(), deadline);
        for (;;) {
            auto reply = XpcReply::decode(stream_.read(deadline));
            if (!reply) throw Error(Failure::invalidated);
            // A reply with another id is dropped and reading goes on under the same deadline.
            if (reply->id == request.id) return Answer{reply->value, std::move(reply->message)};
        }
    } catch (const socket::FramedSocket::Error& error) {
        throw Error(error.failure() == socket::FramedSocket::Failure::timeout ? Failure::timeout
                                                                              : Failure::invalidated);
    }
}

// Takes no lock, so it can interrupt a call that is still waiting.
void XpcClient::close() {
    stream_.shutdown();
}

}  // namespace velora::xpc

// Bytes from a peer, read as one frame off a real socket and decoded as the messages of both
// transports: the service connection's call and answer, the socket transport's request and reply.
// Whatever arrives must end in a message, a framing error, no value or the JSON reader's error;
// what decodes must encode and decode to the same value.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "platform/socket/FramedSocket.h"
#include "platform/socket/SocketIO.h"
#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"

namespace {

using namespace velora;

// Everything fits the socket buffer, so it is written before reading starts.
constexpr std::size_t maxInput = 64 * 1024;

// The reading end of a socket whose peer sent `data` and left: a short frame ends in `closed`.
UniqueFd sentBy(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::terminate();
    UniqueFd writer(fds[1]);
    if (size > 0 && socket::sendNoSignal(writer.get(), data, size) != static_cast<ssize_t>(size)) std::terminate();
    return UniqueFd(fds[0]);
}

void receiveServiceMessages(const std::uint8_t* data, std::size_t size) {
    std::string frame;
    try {
        socket::FramedSocket stream(sentBy(data, size));
        frame = stream.read(socket::uptimeNow() + 1);
    } catch (const socket::FramedSocket::Error&) {
        return;
    }
    if (const auto request = xpc::XpcRequest::decode(frame)) {
        const auto again = xpc::XpcRequest::decode(request->encode());
        if (!again || again->id != request->id || again->selector != request->selector || again->data != request->data)
            std::terminate();
    }
    if (const auto reply = xpc::XpcReply::decode(frame)) {
        const auto again = xpc::XpcReply::decode(reply->encode());
        if (!again || again->id != reply->id || again->value != reply->value || again->message != reply->message)
            std::terminate();
    }
}

template <class Message>
void receiveOne(const std::uint8_t* data, std::size_t size) {
    LegacyRPCChannel channel{sentBy(data, size)};
    try {
        const Message message = channel.receive<Message>(socket::uptimeNow() + 1);
        if (!(Message::decode(message.encode()) == message)) std::terminate();
    } catch (const LegacyRPCError&) {
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > maxInput) return 0;
    receiveServiceMessages(data, size);
    receiveOne<LegacyRequest>(data, size);
    receiveOne<LegacyReply>(data, size);
    return 0;
}

// Bytes from a peer, read as one frame off a real socket and decoded as a request and as a reply.
// Whatever arrives must end in a reply, a LegacyRPCError or the JSON reader's error; what decodes
// must encode and decode to the same value.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "platform/socket/SocketIO.h"

namespace {

using namespace velora;

// Everything fits the socket buffer, so it is written before reading starts.
constexpr std::size_t maxInput = 64 * 1024;

template <class Message>
void receiveOne(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::terminate();
    files::UniqueFd writer(fds[1]);
    if (size > 0 && socket::sendNoSignal(writer.get(), data, size) != static_cast<ssize_t>(size)) std::terminate();
    writer.reset();  // the peer is done: a short frame ends in `closed`

    LegacyRPCChannel channel{files::UniqueFd(fds[0])};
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
    receiveOne<LegacyRequest>(data, size);
    receiveOne<LegacyReply>(data, size);
    return 0;
}

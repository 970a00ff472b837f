#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "VeloraShared/LegacyRPC/LegacyPeerIdentity.h"
#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "platform/socket/LocalAddress.h"
#include "platform/socket/SocketIO.h"

namespace velora {

namespace {

constexpr std::size_t readChunkBytes = 65'536;

[[noreturn]] void fail(LegacyRPCError::Case value) { throw LegacyRPCError(value); }

}  // namespace

LegacyRPCChannel::LegacyRPCChannel(files::UniqueFd descriptor) : LegacyRPCChannel(std::move(descriptor), Timing{}) {}

LegacyRPCChannel::LegacyRPCChannel(files::UniqueFd descriptor, Timing timing)
    : descriptor_(std::move(descriptor)), timing_(timing) {
    // There is no per-socket switch for SIGPIPE here: every send passes MSG_NOSIGNAL instead.
    if (!descriptor_ || !socket::prepareConnected(descriptor_.get())) fail(LegacyRPCError::io);
}

LegacyRPCChannel::~LegacyRPCChannel() { disconnect(); }

sockaddr_un LegacyRPCChannel::address(std::string_view path) {
    const auto address = socket::localAddress(path);
    if (!address) fail(LegacyRPCError::io);
    return *address;
}

std::shared_ptr<LegacyRPCChannel> LegacyRPCChannel::connect(std::string_view path, uid_t uid,
                                                            const std::string& requirement) {
    return connect(path, uid, requirement, Timing{});
}

std::shared_ptr<LegacyRPCChannel> LegacyRPCChannel::connect(std::string_view path, uid_t uid,
                                                            const std::string& requirement, Timing timing) {
    const sockaddr_un target = address(path);
    auto socket = socket::makeLocalStreamSocket();
    if (!socket) fail(LegacyRPCError::io);
    auto channel = std::make_shared<LegacyRPCChannel>(std::move(socket), timing);

    if (::connect(channel->descriptor(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // A local socket connects at once or fails; EAGAIN (a full backlog) is a failure like any other.
        if (errno != EINPROGRESS) fail(LegacyRPCError::io);
        channel->wait(POLLOUT, socket::uptimeNow() + timing.connect);
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(channel->descriptor(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            fail(LegacyRPCError::io);
        }
    }
    channel->authenticate(uid, requirement);
    return channel;
}

void LegacyRPCChannel::authenticate(uid_t uid, const std::string& requirement) {
    LegacyPeerIdentity::validate(descriptor_.get(), uid, requirement);
}

LegacyReply LegacyRPCChannel::request(const LegacyRequest& request) {
    const std::scoped_lock exchange(requestLock_);
    const double deadline = socket::uptimeNow() + timing_.request;
    send(request, deadline);
    LegacyReply reply = receive<LegacyReply>(deadline);
    if (reply.message.size() > LegacyReply::maxMessageBytes) fail(LegacyRPCError::invalidFrame);
    return reply;
}

void LegacyRPCChannel::disconnect() {
    const std::scoped_lock guard(stateLock_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(descriptor_.get(), SHUT_RDWR);
}

void LegacyRPCChannel::sendPayload(const std::string& payload, socket::Deadline deadline) {
    const LegacyFrame::Header header = LegacyFrame::header(payload.size());
    const double until = deadline.value_or(socket::uptimeNow() + timing_.frameRest);
    write(header.data(), header.size(), until);
    write(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), until);
}

std::string LegacyRPCChannel::receivePayload(socket::Deadline deadline) {
    // One deadline for the whole frame: once the header's first byte set it, it bounds the payload too.
    std::string header;
    read(header, LegacyFrame::headerBytes, deadline);
    const std::uint32_t length = LegacyFrame::payloadLength(
        std::span<const std::uint8_t, LegacyFrame::headerBytes>(reinterpret_cast<const std::uint8_t*>(header.data()),
                                                                LegacyFrame::headerBytes));
    // Reserving the announced length costs address space only: pages are touched as bytes arrive,
    // and no reallocation copies what arrived so far.
    std::string payload;
    payload.reserve(length);
    read(payload, length, deadline);
    return payload;
}

void LegacyRPCChannel::wait(short events, socket::Deadline deadline) {
    switch (socket::waitFor(descriptor_.get(), events, deadline)) {
        case socket::WaitOutcome::ready: return;
        case socket::WaitOutcome::timeout: fail(LegacyRPCError::timeout);
        case socket::WaitOutcome::closed: fail(LegacyRPCError::closed);
        case socket::WaitOutcome::failed: fail(LegacyRPCError::io);
    }
}

void LegacyRPCChannel::write(const std::uint8_t* bytes, std::size_t count, double deadline) {
    std::size_t offset = 0;
    while (offset < count) {
        wait(POLLOUT, deadline);
        const ssize_t sent = socket::sendNoSignal(descriptor_.get(), bytes + offset, count - offset);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) fail(LegacyRPCError::closed);
        offset += static_cast<std::size_t>(sent);
    }
}

void LegacyRPCChannel::read(std::string& buffer, std::size_t count, socket::Deadline& deadline) {
    // The buffer is filled as bytes arrive, and no read asks for more than this frame still lacks.
    const std::size_t target = buffer.size() + count;
    while (buffer.size() < target) {
        wait(POLLIN, deadline);
        const std::size_t held = buffer.size();
        const std::size_t chunk = std::min(target - held, readChunkBytes);
        buffer.resize(held + chunk);
        const ssize_t got = ::recv(descriptor_.get(), buffer.data() + held, chunk, 0);
        const int error = errno;
        buffer.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && (error == EINTR || error == EAGAIN)) continue;
        if (got <= 0) fail(LegacyRPCError::closed);
        if (!deadline) deadline = socket::uptimeNow() + timing_.frameRest;
    }
}

}  // namespace velora

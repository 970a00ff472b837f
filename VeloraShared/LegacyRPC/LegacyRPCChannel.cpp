/*
 * Connects to a server over a local stream socket, checks who is listening, and carries framed
 * messages both ways, turning errors of the framed layer into LegacyRPCError. connect()
 * authenticates the peer before it hands the channel out, while a channel built from an accepted
 * descriptor must be authenticated by its owner. request() sends and receives under one deadline
 * while holding requestLock_; disconnect() takes only stateLock_, so it can cut in on a waiting
 * request from another thread.
 */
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

[[noreturn]] void failChannel(LegacyRPCError::Case value) {
    throw LegacyRPCError(value);
}

LegacyRPCError::Case caseOf(const socket::FramedSocket::Error& error) {
    switch (error.failure()) {
        case socket::FramedSocket::Failure::io:
            return LegacyRPCError::io;
        case socket::FramedSocket::Failure::timeout:
            return LegacyRPCError::timeout;
        case socket::FramedSocket::Failure::closed:
            return LegacyRPCError::closed;
        case socket::FramedSocket::Failure::invalidFrame:
            return LegacyRPCError::invalidFrame;
    }
    // Reached only by a value outside the enumerators; it keeps such a value from running off the
    // end.
    return LegacyRPCError::io;
}

// Takes the socket over, refusing one that cannot be made non-blocking and close-on-exec.
socket::FramedSocket framed(UniqueFd descriptor, double frameTime) {
    try {
        return socket::FramedSocket(std::move(descriptor), frameTime);
    } catch (const socket::FramedSocket::Error& error) {
        failChannel(caseOf(error));
    }
}

}  // namespace

LegacyRPCChannel::LegacyRPCChannel(UniqueFd descriptor) : LegacyRPCChannel(std::move(descriptor), Timing{}) {}

// There is no per-socket switch for SIGPIPE here: every send passes MSG_NOSIGNAL instead.
LegacyRPCChannel::LegacyRPCChannel(UniqueFd descriptor, Timing timing)
    : timing_(timing), frames_(framed(std::move(descriptor), timing.frameRest)) {}

// Shuts the connection down first; the descriptor itself closes afterwards, when frames_ is
// destroyed.
LegacyRPCChannel::~LegacyRPCChannel() {
    disconnect();
}

sockaddr_un LegacyRPCChannel::address(std::string_view path) {
    const auto address = socket::localAddress(path);
    if (!address) failChannel(LegacyRPCError::io);
    return *address;
}

std::shared_ptr<LegacyRPCChannel> LegacyRPCChannel::connect(std::string_view path, uid_t uid,
                                                            const std::string& requirement) {
    return connect(path, uid, requirement, Timing{});
}

std::shared_ptr<LegacyRPCChannel> LegacyRPCChannel::connect(std::string_view path, uid_t uid,
                                                            const std::string& requirement, Timing timing) {
    // The path is checked before a socket exists, so a bad one costs no descriptor.
    const sockaddr_un target = address(path);
    auto socket = socket::makeLocalStreamSocket();
    if (!socket) failChannel(LegacyRPCError::io);
    // The channel owns the descriptor before the connect, so each throw below closes it.
    auto channel = std::make_shared<LegacyRPCChannel>(std::move(socket), timing);

    if (::connect(channel->descriptor(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // A local socket connects at once or fails; EAGAIN (a full backlog) is a failure like any other.
        if (errno != EINPROGRESS) failChannel(LegacyRPCError::io);
        // failChannel() never returns, so the failing cases cannot fall through into one another.
        switch (socket::waitFor(channel->descriptor(), POLLOUT, socket::uptimeNow() + timing.connect)) {
            case socket::WaitOutcome::ready:
                break;
            case socket::WaitOutcome::timeout:
                failChannel(LegacyRPCError::timeout);
            case socket::WaitOutcome::closed:
                failChannel(LegacyRPCError::closed);
            case socket::WaitOutcome::failed:
                failChannel(LegacyRPCError::io);
        }
        // Being writable only means that the pending connect has ended; SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(channel->descriptor(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            failChannel(LegacyRPCError::io);
        }
    }
    channel->authenticate(uid, requirement);
    return channel;
}

void LegacyRPCChannel::authenticate(uid_t uid, const std::string& requirement) {
    LegacyPeerIdentity::validate(descriptor(), uid, requirement);
}

void LegacyRPCChannel::authenticate(uid_t uid, const std::optional<codesign::Requirement>& requirement) {
    LegacyPeerIdentity::validate(descriptor(), uid, requirement);
}

LegacyReply LegacyRPCChannel::request(const LegacyRequest& request) {
    const std::scoped_lock exchange(requestLock_);
    // The clock starts once the lock is held: a caller that queued 10 s behind another request
    // still gets its full 15 s by default.
    const double deadline = socket::uptimeNow() + timing_.request;
    send(request, deadline);
    LegacyReply reply = receive<LegacyReply>(deadline);
    // 8,192 bytes pass and 8,193 fail. The check comes after decoding, so it counts the bytes of
    // the text itself, not its JSON escapes.
    if (reply.message.size() > LegacyReply::maxMessageBytes) failChannel(LegacyRPCError::invalidFrame);
    return reply;
}

void LegacyRPCChannel::disconnect() {
    // Not requestLock_, which a waiting request holds: taking that here would make the disconnect
    // wait for the very request it should wake.
    const std::scoped_lock guard(stateLock_);
    if (closed_) return;
    closed_ = true;
    frames_.shutdown();
}

// Only framing errors are translated here. The message is encoded before this call, in send(), so
// JSON exceptions bypass the catch.
void LegacyRPCChannel::sendPayload(const std::string& payload, socket::Deadline deadline) {
    try {
        frames_.write(payload, deadline);
    } catch (const socket::FramedSocket::Error& error) {
        failChannel(caseOf(error));
    }
}

std::string LegacyRPCChannel::receivePayload(socket::Deadline deadline) {
    try {
        return frames_.read(deadline);
    } catch (const socket::FramedSocket::Error& error) {
        failChannel(caseOf(error));
    }
}

}  // namespace velora

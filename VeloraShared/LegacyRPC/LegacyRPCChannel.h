#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "VeloraShared/LegacyRPC/LegacyReply.h"
#include "VeloraShared/LegacyRPC/LegacyRequest.h"
#include "platform/codesign/Requirement.h"
#include "platform/socket/FramedSocket.h"
#include "platform/socket/UptimeClock.h"
#include "runtime/UniqueFd.h"

namespace velora {

// Messages of the socket transport over one connected local stream socket, framed by the framed
// socket layer. Every wait has a deadline chosen by the caller. Every failure is a LegacyRPCError,
// except JSON encoding and decoding failures, which pass through as the JSON library's exceptions.
class LegacyRPCChannel {
public:
    static constexpr std::uint32_t maxFrameBytes = socket::FramedSocket::maxPayloadBytes;

    // Time limits in seconds.
    struct Timing {
        double connect = 3;     // a pending connect
        double request = 15;    // a whole request and its reply
        double frameRest = 15;  // the rest of a frame once its first bytes arrived, without a deadline
    };

    // Takes a connected socket and owns it from then on (it is closed on failure too).
    // Throws LegacyRPCError::io when it cannot be made non-blocking and close-on-exec.
    explicit LegacyRPCChannel(UniqueFd descriptor);
    LegacyRPCChannel(UniqueFd descriptor, Timing timing);
    ~LegacyRPCChannel();
    LegacyRPCChannel(const LegacyRPCChannel&) = delete;
    LegacyRPCChannel& operator=(const LegacyRPCChannel&) = delete;

    // Connects to the socket at `path` and checks that the server runs as `uid` with code
    // satisfying `requirement` (LegacyRPCError::identity otherwise; io when nothing listens).
    static std::shared_ptr<LegacyRPCChannel> connect(std::string_view path, uid_t uid, const std::string& requirement);
    static std::shared_ptr<LegacyRPCChannel> connect(std::string_view path, uid_t uid, const std::string& requirement,
                                                     Timing timing);

    // Throws LegacyRPCError::io for a path with a zero byte or longer than 103 bytes.
    static sockaddr_un address(std::string_view path);

    void authenticate(uid_t uid, const std::string& requirement);
    void authenticate(uid_t uid, const std::optional<codesign::Requirement>& requirement);

    // Sends one request and reads its reply, all within one request deadline. Calls on one channel
    // run one at a time. A reply message over LegacyReply::maxMessageBytes is invalidFrame.
    LegacyReply request(const LegacyRequest& request);

    // Any message with `std::string encode() const` and `static M decode(std::string_view)`.
    // Without a deadline, a send has the frame time from now.
    template <class Message>
    void send(const Message& message, socket::Deadline deadline) {
        sendPayload(message.encode(), deadline);
    }
    // Without a deadline the first byte may take any time; the rest of the frame, header included,
    // must then come within the frame time of that first byte.
    template <class Message>
    Message receive(socket::Deadline deadline) {
        return Message::decode(receivePayload(deadline));
    }

    // Shuts the connection down once, from any thread; a pending wait wakes and fails with closed.
    // The descriptor stays open until the channel goes away, so its number cannot be reused under a
    // thread still waiting on it.
    void disconnect();

    int descriptor() const { return frames_.descriptor(); }

private:
    void sendPayload(const std::string& payload, socket::Deadline deadline);
    std::string receivePayload(socket::Deadline deadline);

    Timing timing_;
    socket::FramedSocket frames_;
    std::mutex stateLock_;
    std::mutex requestLock_;
    bool closed_ = false;
};

}  // namespace velora

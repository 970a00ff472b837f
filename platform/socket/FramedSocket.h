#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/socket/UptimeClock.h"
#include "runtime/UniqueFd.h"

namespace velora::socket {

// One connected local stream socket carrying one message per frame: a 4-byte big-endian payload
// length, then that many bytes. Both helper transports speak it. Every wait has a deadline on the
// uptime clock; frames are read as their bytes arrive, so an announced length costs nothing until
// the peer really sends it. Writers never interleave two frames.
class FramedSocket {
public:
    static constexpr std::size_t headerBytes = 4;
    static constexpr std::uint32_t maxPayloadBytes = 50'331'648;
    // Once a frame has begun without a deadline, the rest of it must arrive within this many
    // seconds; a write without a deadline has as long.
    static constexpr double defaultFrameTime = 15;

    enum class Failure { io, timeout, closed, invalidFrame };
    class Error : public std::runtime_error {
    public:
        explicit Error(Failure failure) : std::runtime_error("framed socket failure"), failure_(failure) {}
        Failure failure() const { return failure_; }

    private:
        Failure failure_;
    };

    using Header = std::array<std::uint8_t, headerBytes>;
    // The header of a payload of `payloadBytes`; Error(invalidFrame) for 0 or above the cap.
    static Header header(std::size_t payloadBytes);
    // The length a header announces; Error(invalidFrame) for 0 or above the cap.
    static std::uint32_t payloadLength(std::span<const std::uint8_t, headerBytes> header);

    // Takes a connected socket (closed on failure too) and makes it non-blocking and close-on-exec;
    // Error(io) when that fails.
    explicit FramedSocket(UniqueFd socket, double frameTime = defaultFrameTime);
    FramedSocket(const FramedSocket&) = delete;
    FramedSocket& operator=(const FramedSocket&) = delete;

    int descriptor() const { return socket_.get(); }

    // The next frame's payload. Without a deadline the first byte may take any time; from then on
    // the frame time bounds the whole frame. An announced length outside the limits fails with
    // invalidFrame before any payload byte is read.
    std::string read(Deadline deadline);

    // Sends one frame whole before any other writer's; waits for room only while the socket's
    // buffer is full, until the deadline (the frame time from now without one). invalidFrame for an
    // empty or oversized payload, nothing sent.
    void write(std::string_view payload, Deadline deadline);

    // Wakes every blocked reader and writer (they fail with `closed`). The descriptor stays open
    // until the object goes away, so its number is never reused under a waiting thread.
    void shutdown();

private:
    void wait(short events, Deadline deadline) const;
    void readInto(std::string& buffer, std::size_t count, Deadline& deadline);

    UniqueFd socket_;
    double frameTime_;
    std::mutex writeLock_;
};

}  // namespace velora::socket

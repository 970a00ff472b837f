#pragma once

#include "platform/files/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velora::xpc {

// A connected stream socket carrying one message per frame: a 4-byte big-endian length, then that
// many bytes. Writers never interleave two frames; readers refuse an oversized frame before reading
// any of it.
class FrameStream {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t maxFrameBytes = 50'331'648;
    // Once a frame has begun, the rest of it must arrive within this time, unless a shorter
    // deadline was given.
    static constexpr std::chrono::milliseconds defaultFrameTimeout{15'000};

    enum class Failure { closed, timeout, invalidFrame };
    struct Error : std::runtime_error {
        Failure failure;
        explicit Error(Failure f) : std::runtime_error("frame stream failure"), failure(f) {}
    };

    explicit FrameStream(files::UniqueFd socket, std::chrono::milliseconds frameTimeout = defaultFrameTimeout)
        : socket_(std::move(socket)), frameTimeout_(frameTimeout) {}

    int descriptor() const { return socket_.get(); }

    // The next frame's payload. Without a deadline the first byte may take any time; from the first
    // byte on, the frame time-out bounds the rest. Throws Error.
    std::string read(std::optional<Clock::time_point> deadline = std::nullopt);

    // Sends one frame whole before any other writer's, waiting for room until the deadline only
    // when the socket's buffer is full. Throws Error (invalidFrame for an empty or oversized
    // payload, nothing sent).
    void write(std::string_view payload, Clock::time_point deadline);

    // Wakes every blocked reader and writer; they fail with `closed`. The descriptor stays open
    // until the stream is destroyed, so its number is never reused under a waiting thread.
    void shutdown();

private:
    void readExactly(char* into, std::size_t count, std::optional<Clock::time_point>& deadline);
    void wait(short events, std::optional<Clock::time_point> deadline);

    files::UniqueFd socket_;
    std::chrono::milliseconds frameTimeout_;
    std::mutex writeLock_;
};

}  // namespace velora::xpc

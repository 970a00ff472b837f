/*
 * Moves length-prefixed messages over a socket, using poll() to keep each wait within its
 * deadline. Reading takes the header, checks the length, then takes the payload; writing holds one
 * lock across both parts. An error partway through a frame leaves the stream inside it, with no
 * way to find the next frame's start.
 */
#include "platform/xpc/FrameStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace velora::xpc {

void FrameStream::wait(short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
            // Recomputed on each pass, so interrupted waits do not stretch the deadline.
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (remaining <= 0) throw Error(Failure::timeout);
            timeout = static_cast<int>(std::min<long long>(remaining, INT_MAX));
        }
        pollfd entry{socket_.get(), events, 0};
        int ready = ::poll(&entry, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw Error(Failure::closed);
        }
        if (ready == 0) throw Error(Failure::timeout);
        // Tested before hang-up, because a peer may send data and then close; that data must still
        // be read.
        if (entry.revents & events) return;
        throw Error(Failure::closed);  // only hang-up or error
    }
}

void FrameStream::readExactly(char* into, std::size_t count, std::optional<Clock::time_point>& deadline) {
    while (count > 0) {
        wait(POLLIN, deadline);
        ssize_t got = ::recv(socket_.get(), into, std::min<std::size_t>(count, 65536), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) throw Error(Failure::closed);
        // `deadline` is a reference, so the limit set at the header's first byte also covers the
        // payload read that follows.
        if (!deadline) deadline = Clock::now() + frameTimeout_;
        into += got;
        count -= static_cast<std::size_t>(got);
    }
}

std::string FrameStream::read(std::optional<Clock::time_point> deadline) {
    unsigned char header[4];
    readExactly(reinterpret_cast<char*>(header), sizeof header, deadline);
    // Bytes 0, 0, 1, 2 give 258. The casts keep the shift by 24 out of signed int.
    std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                           (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    // Checked before the payload is allocated, so a bad header cannot cause a huge allocation.
    if (length == 0 || length > maxFrameBytes) throw Error(Failure::invalidFrame);
    std::string payload(length, '\0');
    readExactly(payload.data(), length, deadline);
    return payload;
}

void FrameStream::write(std::string_view payload, Clock::time_point deadline) {
    if (payload.empty() || payload.size() > maxFrameBytes) throw Error(Failure::invalidFrame);
    auto length = static_cast<std::uint32_t>(payload.size());
    const char header[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    std::lock_guard guard(writeLock_);
    for (std::string_view part : {std::string_view(header, 4), payload}) {
        while (!part.empty()) {
            // A vanished peer gives an error instead of SIGPIPE, and a full buffer gives EAGAIN
            // instead of blocking past the deadline.
            ssize_t sent = ::send(socket_.get(), part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && errno == EAGAIN) {
                wait(POLLOUT, deadline);  // only once the socket's buffer is full
                continue;
            }
            if (sent <= 0) throw Error(Failure::closed);
            part.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
}

void FrameStream::shutdown() { ::shutdown(socket_.get(), SHUT_RDWR); }

}  // namespace velora::xpc

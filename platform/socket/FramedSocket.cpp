/*
 * Carries whole messages over a non-blocking stream socket. A read waits for bytes before each
 * recv and takes first the header, then exactly the announced payload; a write tries to send first
 * and waits only when the socket has no room. Failures leave as Error through fail, and one in
 * mid-frame loses the place in the stream, so the connection cannot carry further frames after it.
 */
#include "platform/socket/FramedSocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket/SocketIO.h"

namespace velora::socket {

namespace {

// The most one read asks for; the buffer grows by what arrives, never by what was announced.
constexpr std::size_t readChunkBytes = 65'536;

[[noreturn]] void fail(FramedSocket::Failure failure) {
    throw FramedSocket::Error(failure);
}

}  // namespace

FramedSocket::Header FramedSocket::header(std::size_t payloadBytes) {
    if (payloadBytes == 0 || payloadBytes > maxPayloadBytes) fail(Failure::invalidFrame);
    const auto length = static_cast<std::uint32_t>(payloadBytes);
    // The highest byte goes first: 258 bytes give 0, 0, 1, 2.
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t FramedSocket::payloadLength(std::span<const std::uint8_t, headerBytes> header) {
    // Each byte is widened before its shift, since a plain byte of 128 or more shifted by 24 would
    // overflow a signed int.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length == 0 || length > maxPayloadBytes) fail(Failure::invalidFrame);
    return length;
}

FramedSocket::FramedSocket(UniqueFd socket, double frameTime) : socket_(std::move(socket)), frameTime_(frameTime) {
    if (!socket_ || !prepareConnected(socket_.get())) fail(Failure::io);
}

void FramedSocket::wait(short events, Deadline deadline) const {
    switch (waitFor(socket_.get(), events, deadline)) {
        case WaitOutcome::ready:
            return;
        case WaitOutcome::timeout:
            fail(Failure::timeout);
        case WaitOutcome::closed:
            fail(Failure::closed);
        case WaitOutcome::failed:
            fail(Failure::io);
    }
}

std::string FramedSocket::read(Deadline deadline) {
    std::string header;
    readInto(header, headerBytes, deadline);
    const std::uint32_t length = payloadLength(
        std::span<const std::uint8_t, headerBytes>(reinterpret_cast<const std::uint8_t*>(header.data()), headerBytes));
    std::string payload;
    readInto(payload, length, deadline);
    return payload;
}

// The deadline is a reference so that one set by the header's first byte also bounds the payload's
// call.
void FramedSocket::readInto(std::string& buffer, std::size_t count, Deadline& deadline) {
    const std::size_t target = buffer.size() + count;
    while (buffer.size() < target) {
        wait(POLLIN, deadline);
        const std::size_t held = buffer.size();
        // Never asks past the target, so bytes of the next frame stay in the socket for the next
        // read.
        const std::size_t chunk = std::min(target - held, readChunkBytes);
        buffer.resize(held + chunk);
        const ssize_t got = ::recv(socket_.get(), buffer.data() + held, chunk, 0);
        // Kept before the resize, which may change errno.
        const int error = errno;
        // Drops the room that was not filled: 100 bytes got of a 65,536-byte chunk leave held +
        // 100, and a failed recv leaves held.
        buffer.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && (error == EINTR || error == EAGAIN)) continue;
        // Zero is the peer's end of stream, even between two frames.
        if (got <= 0) fail(Failure::closed);
        if (!deadline) deadline = uptimeNow() + frameTime_;
    }
}

void FramedSocket::write(std::string_view payload, Deadline deadline) {
    const Header frameHeader = header(payload.size());
    // Fixed before the lock is taken, so time spent queued behind another writer counts against
    // this frame.
    const double until = deadline.value_or(uptimeNow() + frameTime_);
    const std::scoped_lock guard(writeLock_);
    for (std::string_view part :
         {std::string_view(reinterpret_cast<const char*>(frameHeader.data()), headerBytes), payload}) {
        while (!part.empty()) {
            const ssize_t sent = sendNoSignal(socket_.get(), part.data(), part.size());
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && errno == EAGAIN) {
                wait(POLLOUT, until);
                continue;
            }
            if (sent <= 0) fail(Failure::closed);
            // A send may take only part: 4 of 10 bytes leave 6 for the next round.
            part.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
}

void FramedSocket::shutdown() {
    ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace velora::socket

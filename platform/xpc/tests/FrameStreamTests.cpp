/*
 * Checks length-prefixed framing over a connected socket pair: the size limits, the frame timeout,
 * concurrent writers and shutdown. Each test moves one or both ends into a FrameStream and, where
 * only one is moved, uses the other as a raw peer. Expected errors are caught by failureOf and
 * compared by kind.
 */
#include "platform/xpc/FrameStream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace velora::xpc {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
    files::UniqueFd a, b;
    SocketPair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

// A missing exception is recorded as a test failure first, so the closed returned at the end can't
// make a test that expects closed pass.
FrameStream::Failure failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const FrameStream::Error& error) {
        return error.failure;
    }
    ADD_FAILURE() << "no failure";
    return FrameStream::Failure::closed;
}

// Peeks without blocking, so the bytes stay queued. An empty queue or an error counts as 0, and
// the result never exceeds the 64-byte buffer.
std::size_t pendingBytes(int fd) {
    char buffer[64];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

TEST(FrameStream, RefusesALengthOutsideTheLimitsWithoutReadingThePayload) {
    struct Case {
        unsigned char header[4];
    };
    // 0, and the cap plus one (0x03000001).
    for (const Case& c : {Case{{0, 0, 0, 0}}, Case{{0x03, 0x00, 0x00, 0x01}}}) {
        SocketPair pair;
        FrameStream reader(std::move(pair.a));
        ASSERT_EQ(::write(pair.b.get(), c.header, 4), 4);
        ASSERT_EQ(::write(pair.b.get(), "payload", 7), 7);
        EXPECT_EQ(failureOf([&] { reader.read(); }), FrameStream::Failure::invalidFrame);
        // Of the 11 bytes written only the 4-byte header was consumed; the 7 of "payload" are
        // still queued.
        EXPECT_EQ(pendingBytes(reader.descriptor()), 7u);
    }
}

TEST(FrameStream, CarriesTheLargestFrameAndRefusesToSendALargerOne) {
    SocketPair pair;
    FrameStream writer(std::move(pair.a));
    FrameStream reader(std::move(pair.b));
    std::string largest(FrameStream::maxFrameBytes, 'x');
    // Sent from a second thread because a frame of 0x03000000 bytes (48 MiB) won't fit in the
    // socket's buffers: the write can finish only while the reader drains it.
    std::thread sending([&] { writer.write(largest, FrameStream::Clock::now() + 20s); });
    EXPECT_EQ(reader.read().size(), FrameStream::maxFrameBytes);
    sending.join();

    std::string larger(FrameStream::maxFrameBytes + 1, 'x');
    EXPECT_EQ(failureOf([&] { writer.write(larger, FrameStream::Clock::now() + 1s); }),
              FrameStream::Failure::invalidFrame);
    EXPECT_EQ(failureOf([&] { writer.write("", FrameStream::Clock::now() + 1s); }),
              FrameStream::Failure::invalidFrame);
    // A refused write must not leave even a header behind, or the reader would lose its place in
    // the stream.
    EXPECT_EQ(pendingBytes(reader.descriptor()), 0u);
}

TEST(FrameStream, AFrameStartedMustEndWithinTheFrameTimeout) {
    SocketPair pair;
    FrameStream reader(std::move(pair.a), 200ms);
    ASSERT_EQ(::write(pair.b.get(), "\0\0", 2), 2);  // half a header, then nothing
    auto began = FrameStream::Clock::now();
    EXPECT_EQ(failureOf([&] { reader.read(); }), FrameStream::Failure::timeout);
    // The lower bound allows 10 ms of slack under the 200 ms timeout. The peer end stays open, so
    // the reader sees silence and not an end of stream.
    EXPECT_GE(FrameStream::Clock::now() - began, 190ms);
    EXPECT_LT(FrameStream::Clock::now() - began, 2s);
}

TEST(FrameStream, FramesOfConcurrentWritersNeverInterleave) {
    SocketPair pair;
    FrameStream writer(std::move(pair.a));
    FrameStream reader(std::move(pair.b));
    std::vector<std::thread> writers;
    for (char letter : {'a', 'b', 'c', 'd'})
        writers.emplace_back([&, letter] {
            for (int i = 0; i < 5; ++i) writer.write(std::string(300000, letter), FrameStream::Clock::now() + 10s);
        });
    // Four writers send five frames each, which makes 20.
    for (int i = 0; i < 20; ++i) {
        std::string frame = reader.read(FrameStream::Clock::now() + 10s);
        ASSERT_EQ(frame.size(), 300000u);
        // Each frame holds one repeated letter, so a second letter in it means two writes were
        // mixed.
        EXPECT_EQ(frame.find_first_not_of(frame[0]), std::string::npos);
    }
    for (auto& thread : writers) thread.join();
}

TEST(FrameStream, ShutdownWakesABlockedReader) {
    SocketPair pair;
    FrameStream reader(std::move(pair.a));
    std::thread waking([&] {
        // Gives the reader time to block first. The peer end is still open, so only the shutdown
        // can end the read.
        std::this_thread::sleep_for(100ms);
        reader.shutdown();
    });
    EXPECT_EQ(failureOf([&] { reader.read(); }), FrameStream::Failure::closed);
    waking.join();
}

}  // namespace
}  // namespace velora::xpc

/*
 * Exercises FramedSocket over real socket pairs: the four-byte length header and its limits, the
 * largest frame, deadlines while reading and writing, concurrent writers, and both ways a
 * connection ends. Most tests wrap one end in a FramedSocket and drive the other with raw writes,
 * so that they can send partial or invalid frames; the rest wrap both ends. Timing checks use the
 * same clock as the deadlines, with a lower bound just under the expected time and a generous
 * upper one.
 */
#include "platform/socket/FramedSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <variant>
#include <vector>

namespace velora::socket {
namespace {

using namespace std::chrono_literals;
using Failure = FramedSocket::Failure;

// Two connected ends that close themselves unless a test moves them into a FramedSocket. The check
// is an EXPECT because the ASSERT macros return from the function, which a constructor does not
// allow.
struct SocketPair {
    UniqueFd a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

// Turns the expected exception into a value that EXPECT_EQ can compare. An action that throws
// nothing marks the test as failed here; the io returned then is only a filler, and no test in
// this suite expects it.
Failure failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const FramedSocket::Error& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no failure";
    return Failure::io;
}

// Peeks, so the bytes stay queued, and does not block on an empty queue. Errors count as 0, and
// the buffer limits the answer to 64, enough for the small leftovers checked here.
std::size_t pendingBytes(int fd) {
    char buffer[64];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

double secondsSince(double start) {
    return uptimeNow() - start;
}

TEST(FramedSocket, HeaderIsBigEndianAndBounded) {
    struct Case {
        FramedSocket::Header header;
        std::variant<std::uint32_t, Failure> expected;
    };
    // The largest length is 0x03000000 = 3 * 16 MiB = 48 MiB. It is accepted, while one byte more
    // and zero are both refused.
    const Case cases[] = {
        {{0, 0, 0, 1}, 1u},
        {{0x01, 0x02, 0x03, 0x04}, 0x01020304u},
        {{0x03, 0, 0, 0}, FramedSocket::maxPayloadBytes},
        {{0, 0, 0, 0}, Failure::invalidFrame},
        {{0x03, 0, 0, 1}, Failure::invalidFrame},
        {{0xFF, 0xFF, 0xFF, 0xFF}, Failure::invalidFrame},
    };
    for (const auto& c : cases) {
        // Valid lengths are checked in both directions, decoding and encoding; an invalid header
        // has no length to encode.
        if (const auto* length = std::get_if<std::uint32_t>(&c.expected)) {
            EXPECT_EQ(FramedSocket::payloadLength(c.header), *length);
            EXPECT_EQ(FramedSocket::header(*length), c.header);
        } else {
            EXPECT_EQ(failureOf([&] { FramedSocket::payloadLength(c.header); }), Failure::invalidFrame);
        }
    }
    EXPECT_EQ(failureOf([] { FramedSocket::header(0); }), Failure::invalidFrame);
    EXPECT_EQ(failureOf([] { FramedSocket::header(FramedSocket::maxPayloadBytes + 1); }), Failure::invalidFrame);
}

TEST(FramedSocket, RefusesALengthOutsideTheLimitsWithoutReadingThePayload) {
    for (const auto& header : {FramedSocket::Header{0, 0, 0, 0}, FramedSocket::Header{0x03, 0x00, 0x00, 0x01}}) {
        SocketPair pair;
        FramedSocket reader(std::move(pair.a));
        ASSERT_EQ(::write(pair.b.get(), header.data(), 4), 4);
        ASSERT_EQ(::write(pair.b.get(), "payload", 7), 7);
        EXPECT_EQ(failureOf([&] { reader.read(std::nullopt); }), Failure::invalidFrame);
        // Of the 11 bytes written only the 4 of the header are gone: the length was refused before
        // any payload byte was taken.
        EXPECT_EQ(pendingBytes(reader.descriptor()), 7u);
    }
}

TEST(FramedSocket, CarriesTheLargestFrameAndRefusesToSendALargerOne) {
    SocketPair pair;
    FramedSocket writer(std::move(pair.a));
    FramedSocket reader(std::move(pair.b));
    const std::string largest(FramedSocket::maxPayloadBytes, 'x');
    // 48 MiB through a socket pair's small buffers takes hundreds of hand-overs between the two
    // threads; on a loaded machine that can outlast the frame time, which is not what this test is
    // about, so both ends wait for the frame with a bound no machine reaches.
    auto sending = std::async(std::launch::async, [&] { writer.write(largest, uptimeNow() + 120); });
    EXPECT_EQ(reader.read(uptimeNow() + 120), largest);
    // Rethrows here whatever the writing thread threw, which would otherwise go unnoticed.
    sending.get();

    EXPECT_EQ(failureOf([&] { writer.write(std::string(FramedSocket::maxPayloadBytes + 1, 'x'), uptimeNow() + 1); }),
              Failure::invalidFrame);
    EXPECT_EQ(failureOf([&] { writer.write("", uptimeNow() + 1); }), Failure::invalidFrame);
    // The refused writes left nothing in the stream, not even a header; a stray one would put the
    // reader out of step with later frames.
    EXPECT_EQ(pendingBytes(reader.descriptor()), 0u);
}

TEST(FramedSocket, AFrameStartedWithoutADeadlineMustEndWithinTheFrameTime) {
    SocketPair pair;
    // The second argument is the frame time in seconds. The read below has no deadline, so only
    // this limit can end it.
    FramedSocket reader(std::move(pair.a), 0.2);
    ASSERT_EQ(::write(pair.b.get(), "\0\0", 2), 2);  // half a header, then nothing
    const double began = uptimeNow();
    EXPECT_EQ(failureOf([&] { reader.read(std::nullopt); }), Failure::timeout);
    EXPECT_GE(secondsSince(began), 0.19);
    EXPECT_LT(secondsSince(began), 5);
}

TEST(FramedSocket, AnIdleConnectionOutlastsTheFrameTime) {
    SocketPair pair;
    // The silence below lasts 0.4 s against a frame time of 0.1 s, so the read succeeds only if
    // the frame time starts with the first byte and not with the call.
    FramedSocket reader(std::move(pair.a), 0.1);
    FramedSocket writer(std::move(pair.b));
    auto late = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(400ms);  // four frame times of silence before the frame
        writer.write("late", std::nullopt);
    });
    EXPECT_EQ(reader.read(std::nullopt), "late");
    late.get();
}

TEST(FramedSocket, HeaderAndPayloadShareTheCallersDeadline) {
    struct Case {
        const char* name;
        std::string sent;  // what arrives before the peer stalls
    };
    // The last case announces 8 payload bytes and delivers 3. Lengths are given explicitly because
    // the data holds zero bytes, and the literal is split because a hex escape would take the
    // following "abc" as further digits.
    for (const Case& c : {Case{"nothing", ""}, Case{"half a header", std::string("\0\0", 2)},
                          Case{"header and part of the payload", std::string("\0\0\0\x08"
                                                                             "abc",
                                                                             7)}}) {
        SocketPair pair;
        FramedSocket reader(std::move(pair.a), 30);  // a frame time far beyond the deadline
        if (!c.sent.empty()) {
            ASSERT_EQ(::write(pair.b.get(), c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
        }
        const double began = uptimeNow();
        EXPECT_EQ(failureOf([&] { reader.read(began + 0.3); }), Failure::timeout) << c.name;
        EXPECT_GE(secondsSince(began), 0.29) << c.name;
        EXPECT_LT(secondsSince(began), 5) << c.name;
    }
}

TEST(FramedSocket, APayloadAfterALateHeaderHasOnlyWhatIsLeftOfTheDeadline) {
    SocketPair pair;
    FramedSocket reader(std::move(pair.a), 30);
    const double began = uptimeNow();
    std::thread slowPeer([&] {
        std::this_thread::sleep_for(1200ms);  // the slow peer this test is about
        ASSERT_EQ(::write(pair.b.get(), "\0\0\0\x08", 4), 4);
    });
    // The header arrives after about 1.2 s, which leaves the payload about 0.8 s of the two
    // seconds.
    EXPECT_EQ(failureOf([&] { reader.read(began + 2.0); }), Failure::timeout);
    slowPeer.join();
    EXPECT_GE(secondsSince(began), 1.99);
    EXPECT_LT(secondsSince(began), 3.0);  // a payload given the whole two seconds again ends at 3.2
}

TEST(FramedSocket, AWriteWaitsForRoomOnlyUntilItsDeadline) {
    SocketPair pair;
    FramedSocket writer(std::move(pair.a));
    const std::string big(8 << 20, 'x');  // more than the socket pair's buffers hold
    const double began = uptimeNow();
    // Nothing reads the other end, so the buffers fill and the write has to wait until its
    // deadline ends it.
    EXPECT_EQ(failureOf([&] { writer.write(big, began + 0.3); }), Failure::timeout);
    EXPECT_GE(secondsSince(began), 0.29);
    EXPECT_LT(secondsSince(began), 5);
}

TEST(FramedSocket, FramesOfConcurrentWritersNeverInterleave) {
    SocketPair pair;
    FramedSocket writer(std::move(pair.a));
    FramedSocket reader(std::move(pair.b));
    std::vector<std::thread> writers;
    for (char letter : {'a', 'b', 'c', 'd'})
        writers.emplace_back([&, letter] {
            for (int i = 0; i < 5; ++i) writer.write(std::string(300000, letter), uptimeNow() + 30);
        });
    // Four writers send five frames each, hence 20 reads. The order of the letters is left open.
    for (int i = 0; i < 20; ++i) {
        const std::string frame = reader.read(uptimeNow() + 30);
        ASSERT_EQ(frame.size(), 300000u);
        // Each frame was filled with one letter, so a byte that differs from the first would come
        // from another writer's frame.
        EXPECT_EQ(frame.find_first_not_of(frame[0]), std::string::npos);
    }
    for (auto& thread : writers) thread.join();
}

TEST(FramedSocket, ShutdownWakesABlockedReaderAndAPeerLeavingIsClosed) {
    SocketPair pair;
    FramedSocket reader(std::move(pair.a));
    std::thread waking([&] {
        std::this_thread::sleep_for(100ms);
        reader.shutdown();
    });
    // This read has no deadline and no data, so only the shutdown from the other thread can end
    // it.
    EXPECT_EQ(failureOf([&] { reader.read(std::nullopt); }), Failure::closed);
    waking.join();

    SocketPair other;
    FramedSocket left(std::move(other.a));
    // The header promises 5 bytes and only 2 follow, so the stream ends in the middle of a payload
    // once the raw end is closed below.
    ASSERT_EQ(::write(other.b.get(),
                      "\0\0\0\x05"
                      "ab",
                      6),
              6);
    other.b.reset();
    EXPECT_EQ(failureOf([&] { left.read(std::nullopt); }), Failure::closed);
}

}  // namespace
}  // namespace velora::socket

/*
 * Exercises the client channel against a server played by hand on a plain listening socket,
 * covering addresses, connecting, identity, deadlines, frame limits, disconnecting and concurrent
 * use. Client and server are the same process, so the peer check compares the test binary with its
 * own requirement, and the uid 0 expected by the fixture matches only when the tests run as root.
 * Most timing checks take a lower bound from the deadline and leave slack above it for a loaded
 * machine. Server threads are joined before the objects they use go away.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "VeloraShared/LegacyRPC/tests/SocketTestSupport.h"
#include "platform/codesign/Requirement.h"
#include "platform/socket/SocketIO.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::acceptOne;
using testing::writeAll;

// A payload sent and received as it is.
struct RawMessage {
    std::string text;
    std::string encode() const { return text; }
    static RawMessage decode(std::string_view text) { return {std::string(text)}; }
};

// Runs the body and returns the case it failed with. A body that does not throw marks the test as
// failed; the io returned then is only a filler. Exceptions of other types pass through to the
// test framework.
template <class Body>
LegacyRPCError::Case failureOf(Body&& body) {
    try {
        body();
    } catch (const LegacyRPCError& error) {
        return error.value();
    }
    ADD_FAILURE() << "no LegacyRPCError";
    return LegacyRPCError::io;
}

// A request that nobody answers fails with timeout once `seconds` have passed.
void expectTimeoutAfter(LegacyRPCChannel& channel, const LegacyRequest& request, double seconds) {
    // The lower bound shows that the wait was not cut short, the upper one that it ended by the
    // deadline and not by some longer limit.
    const double begin = socket::uptimeNow();
    EXPECT_EQ(failureOf([&] { channel.request(request); }), LegacyRPCError::timeout);
    const double took = socket::uptimeNow() - begin;
    EXPECT_GE(took, seconds);
    EXPECT_LT(took, seconds + 2.0);
}

// Limits short enough to let a timeout test finish quickly; tests of the defaults pass Timing{}
// instead.
LegacyRPCChannel::Timing shortTiming() {
    LegacyRPCChannel::Timing timing;
    timing.connect = 1;
    timing.request = 0.3;
    timing.frameRest = 0.3;
    return timing;
}

// The test plays the server by hand on a plain listening socket.
class HandServer : public ::testing::Test {
protected:
    std::string path() const { return (root.path() / "s.sock").string(); }
    std::shared_ptr<LegacyRPCChannel> connect(LegacyRPCChannel::Timing timing = shortTiming()) {
        return LegacyRPCChannel::connect(path(), 0, testing::ownRequirement(), timing);
    }
    // The server's end of the next connection, read and written as frames.
    std::unique_ptr<LegacyRPCChannel> acceptChannel() {
        // Built directly from the descriptor, so this end has the default timing and does not
        // authenticate the client.
        return std::make_unique<LegacyRPCChannel>(acceptOne(listener.get()));
    }

    // Declared before the listener, whose initializer calls path() and so needs the folder to
    // exist already.
    testing::TempRoot root;
    UniqueFd listener = testing::listenAt(path());
};

TEST(LegacyRPCChannelAddress, PathsUpTo103BytesWithoutZeroBytes) {
    // One slash and 102 letters make 103 bytes, the longest path allowed; one more letter is
    // refused below.
    EXPECT_EQ(std::string(LegacyRPCChannel::address("/" + std::string(102, 'x')).sun_path),
              "/" + std::string(102, 'x'));
    EXPECT_EQ(failureOf([] { LegacyRPCChannel::address("/" + std::string(103, 'x')); }), LegacyRPCError::io);
    // The length 8 is passed explicitly because the constructor would otherwise stop at the zero
    // byte and yield the valid path "/tmp/a".
    EXPECT_EQ(failureOf([] { LegacyRPCChannel::address(std::string("/tmp/a\0b", 8)); }), LegacyRPCError::io);
    EXPECT_EQ(failureOf([] { LegacyRPCChannel::connect("/" + std::string(103, 'x'), 0, testing::ownRequirement()); }),
              LegacyRPCError::io);
}

TEST(LegacyRPCChannelConnect, NothingListeningIsAnIoFailure) {
    testing::TempRoot root;
    const std::string path = (root.path() / "absent.sock").string();
    // First there is no file at all, then a file that no one listens on. The system reports
    // different errors for the two, but both must reach the caller as io.
    EXPECT_EQ(failureOf([&] { LegacyRPCChannel::connect(path, 0, testing::ownRequirement()); }), LegacyRPCError::io);
    { auto listener = testing::listenAt(path); }  // a socket file left behind with nobody listening
    EXPECT_EQ(failureOf([&] { LegacyRPCChannel::connect(path, 0, testing::ownRequirement()); }), LegacyRPCError::io);
}

TEST_F(HandServer, FullBacklogIsAnIoFailure) {
    // Replaces the fixture's listener with one whose queue holds next to nothing, and nobody
    // accepts, so it fills after a few connects.
    listener = testing::listenAt(path(), 0);
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 16; ++i) {
        auto fd = socket::makeLocalStreamSocket();
        ASSERT_TRUE(socket::prepareConnected(fd.get()));
        const sockaddr_un address = LegacyRPCChannel::address(path());
        // The first refusal means the queue is full. On a blocking socket this connect would wait
        // for room instead of failing.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
        waiting.push_back(std::move(fd));
    }
    // Without this check the test could go on with room left in the queue, and the connect below
    // would then succeed.
    ASSERT_LT(waiting.size(), 16u) << "the backlog never filled";
    EXPECT_EQ(failureOf([&] { connect(); }), LegacyRPCError::io);
}

TEST_F(HandServer, ServerOfTheRightUserAndCodePasses) {
    // The kernel completes a local connect from the backlog, so this returns before the server
    // accepts, and both can run on one thread.
    auto channel = connect();
    auto server = acceptChannel();
    // The answer needs a thread of its own because request() blocks this one until the reply
    // arrives.
    std::thread answer([&] {
        const auto request = server->receive<LegacyRequest>(socket::uptimeNow() + 5);
        EXPECT_EQ(request, LegacyRequest(LegacyOperation::status));
        server->send(LegacyReply(true, "2"), std::nullopt);
    });
    EXPECT_EQ(channel->request(LegacyRequest(LegacyOperation::status)), LegacyReply(true, "2"));
    answer.join();
}

TEST_F(HandServer, ServerOfAnotherUserOrCodeFailsIdentityAndIsClosed) {
    // A well-formed requirement that this test binary does not meet, so the refusal comes from the
    // comparison and not from the parsing.
    const std::string otherBuild = codesign::Requirement(Bytes(32, 0x5A)).text();
    struct Case {
        const char* name;
        uid_t uid;
        std::string requirement;
    };
    // The first two cases each have just one thing wrong, the user or the build. In the third the
    // text cannot be read, which must count as a failed identity and not as no requirement.
    const Case cases[] = {
        {"another user", 4242, testing::ownRequirement()},
        {"another build", 0, otherBuild},
        {"unreadable requirement", 0, "anchor apple"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf([&] { LegacyRPCChannel::connect(path(), c.uid, c.requirement, shortTiming()); }),
                  LegacyRPCError::identity)
            << c.name;
        // The refused connection still waits in the queue, so it can be accepted after the client
        // has given up, to see that the client closed its end.
        const auto accepted = acceptOne(listener.get());
        EXPECT_TRUE(testing::closedByPeerWithin(accepted.get(), 1s))
            << c.name << ": the connection was made, then closed";
    }
}

TEST_F(HandServer, ServerThatNeverAnswersTimesOutAtTheRequestDeadline) {
    auto channel = connect();
    const auto accepted = acceptOne(listener.get());
    expectTimeoutAfter(*channel, LegacyRequest(LegacyOperation::status), 0.3);
}

TEST_F(HandServer, RequestDeadlineCoversTheSendingToo) {
    // Nobody reads: a start request larger than the socket buffers blocks in sending. Kept at a few
    // times the buffers, so encoding it costs little of the deadline even on a loaded machine.
    auto channel = connect();
    const auto accepted = acceptOne(listener.get());
    int buffer = 0;
    socklen_t length = sizeof buffer;
    ASSERT_EQ(::getsockopt(channel->descriptor(), SOL_SOCKET, SO_SNDBUF, &buffer, &length), 0);
    // The payload scales with the socket's real buffer size. With a buffer of 300,000 bytes the
    // configuration is 1,200,000 bytes, or 1,600,000 characters in Base64, far more than fits
    // unread.
    expectTimeoutAfter(*channel, LegacyRequest(LegacyOperation::start, Bytes(4 * buffer, 'a')), 0.3);
}

TEST_F(HandServer, AServerSlowToTakeTheRequestLeavesTheReplyOnlyWhatIsLeftOfTheDeadline) {
    // The server takes the request late, when most of the request's two seconds are gone, and
    // then never answers: the wait for the reply ends with the request's deadline, not two seconds
    // after the request went out.
    LegacyRPCChannel::Timing timing = shortTiming();
    // Long enough for the server's pause of 1.5 s to use up most of it and leave about 0.5 s for
    // the reply.
    timing.request = 2;
    auto channel = connect(timing);
    auto accepted = acceptOne(listener.get());
    int buffer = 0;
    socklen_t length = sizeof buffer;
    ASSERT_EQ(::getsockopt(channel->descriptor(), SOL_SOCKET, SO_SNDBUF, &buffer, &length), 0);
    const double begin = socket::uptimeNow();
    std::thread slowServer([&] {
        std::this_thread::sleep_for(1500ms);  // the slow peer this test is about
        std::string sink(1 << 16, '\0');
        // Reads until the connection ends or fails, so the request gets through but no answer is
        // sent.
        while (::recv(accepted.get(), sink.data(), sink.size(), 0) > 0) {
        }
    });
    EXPECT_EQ(failureOf([&] { channel->request(LegacyRequest(LegacyOperation::start, Bytes(4 * buffer, 'a'))); }),
              LegacyRPCError::timeout);
    const double took = socket::uptimeNow() - begin;
    // One shared deadline ends the request at about 2 s. A fresh one for the reply would end it at
    // about 1.5 + 2 = 3.5 s, which the upper bound of 3 s rules out.
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 3.0);
    // Ends the connection from both sides, so the server's read loop stops and the join below
    // cannot hang.
    channel->disconnect();
    ::shutdown(accepted.get(), SHUT_RDWR);
    slowServer.join();
}

TEST_F(HandServer, DefaultRequestDeadlineIsFifteenSeconds) {
    // Uses the default timing on purpose, so this test really takes fifteen seconds.
    auto channel = connect(LegacyRPCChannel::Timing{});
    const auto accepted = acceptOne(listener.get());
    expectTimeoutAfter(*channel, LegacyRequest(LegacyOperation::status), 15.0);
}

TEST_F(HandServer, ServerClosingBeforeTheReplyGivesClosed) {
    auto channel = connect();
    std::thread server([&] {
        auto accepted = acceptChannel();
        // The request is read in full before the close; closing with unread bytes could show up as
        // a connection reset instead of an orderly end.
        accepted->receive<LegacyRequest>(socket::uptimeNow() + 5);
    });  // the channel goes away with the thread's scope: the connection closes
    EXPECT_EQ(failureOf([&] { channel->request(LegacyRequest(LegacyOperation::stop)); }), LegacyRPCError::closed);
    server.join();
}

TEST_F(HandServer, WaitForAFrameIsUnlimitedUntilItsFirstByte) {
    auto channel = connect();
    const auto accepted = acceptOne(listener.get());
    // Taken before the server's pause begins, so a late start of this thread cannot shorten it.
    const double begin = socket::uptimeNow();
    std::thread server([&] {
        std::this_thread::sleep_for(600ms);  // longer than the frame time: the first byte may take any time
        // Only two bytes of the frame's header are sent. They start the frame time, and the rest
        // never follows.
        writeAll(accepted.get(), std::string("\0\0", 2));
    });
    EXPECT_EQ(failureOf([&] { channel->receive<LegacyReply>(std::nullopt); }), LegacyRPCError::timeout);
    const double took = socket::uptimeNow() - begin;
    // The 0.6 s of silence are free and the 0.3 s of frame time start with the first byte, so
    // failing before 0.9 s would mean the silence had been counted.
    EXPECT_GE(took, 0.6 + 0.3);
    EXPECT_LT(took, 0.6 + 0.3 + 2.0);
    server.join();
}

TEST_F(HandServer, BadFrameLengthsFailBeforeAnyPayloadIsRead) {
    auto channel = connect();
    const auto accepted = acceptOne(listener.get());
    // The explicit lengths keep the zero bytes, at which a plain literal would end. Zero and the
    // largest value four bytes can hold are both among the refused lengths.
    const std::string headers[] = {std::string("\0\0\0\0", 4), std::string("\x03\0\0\x01", 4),
                                   std::string("\xFF\xFF\xFF\xFF", 4)};
    for (const auto& header : headers) {
        writeAll(accepted.get(), header + "rest");
        EXPECT_EQ(failureOf([&] { channel->receive<RawMessage>(socket::uptimeNow() + 1); }),
                  LegacyRPCError::invalidFrame);
        char rest[4] = {};
        // This shows that the channel stopped after the header, and it also empties the stream so
        // that the next round's header comes first.
        ASSERT_EQ(::recv(channel->descriptor(), rest, sizeof rest, 0), 4) << "the payload is still unread";
        EXPECT_EQ(std::string(rest, 4), "rest");
    }
}

TEST_F(HandServer, EmptyOrOversizedPayloadIsNeverSent) {
    auto channel = connect();
    const auto accepted = acceptOne(listener.get());
    // Both sizes just outside the allowed range are refused: nothing at all, and one byte over the
    // limit.
    EXPECT_EQ(failureOf([&] { channel->send(RawMessage{""}, std::nullopt); }), LegacyRPCError::invalidFrame);
    EXPECT_EQ(failureOf([&] {
                  channel->send(RawMessage{std::string(socket::FramedSocket::maxPayloadBytes + 1, 'a')}, std::nullopt);
              }),
              LegacyRPCError::invalidFrame);
    // A refused payload leaves the connection open; only the message is rejected.
    EXPECT_FALSE(testing::closedByPeerWithin(accepted.get(), 100ms));
    char byte = 0;
    // With MSG_DONTWAIT, -1 means an open connection with nothing to read; 0 would mean closed,
    // and 1 a stray byte.
    EXPECT_EQ(::recv(accepted.get(), &byte, 1, MSG_DONTWAIT), -1) << "nothing was written";
}

TEST_F(HandServer, ReplyMessageIsBoundedInUtf8Bytes) {
    std::string longest;
    for (int i = 0; i < 4096; ++i) longest += "\xC3\xA9";  // 4,096 characters, 8,192 bytes
    struct Case {
        std::string message;
        bool accepted;
    };
    // The second message has 8,193 bytes but only 4,097 characters, so a limit counted in
    // characters would wrongly let it through.
    const Case cases[] = {{longest, true}, {longest + "a", false}};
    for (const auto& c : cases) {
        // Each case gets a new connection, so the refused reply cannot affect another case.
        auto channel = connect();
        auto server = acceptChannel();
        std::thread answer([&] {
            server->receive<LegacyRequest>(socket::uptimeNow() + 5);
            server->send(LegacyReply(true, c.message), std::nullopt);
        });
        if (c.accepted) {
            EXPECT_EQ(channel->request(LegacyRequest(LegacyOperation::status)).message, c.message);
        } else {
            EXPECT_EQ(failureOf([&] { channel->request(LegacyRequest(LegacyOperation::status)); }),
                      LegacyRPCError::invalidFrame);
        }
        answer.join();
    }
}

TEST_F(HandServer, DisconnectFromAnotherThreadWakesAPendingRequest) {
    // The default 15 s keep the request's own timeout well away from the disconnect at 200 ms, so
    // only the disconnect can end it this early.
    auto channel = connect(LegacyRPCChannel::Timing{});
    const auto accepted = acceptOne(listener.get());
    std::thread other([&] {
        std::this_thread::sleep_for(200ms);
        channel->disconnect();
        // The repeated call must do nothing, as closed_ is already set.
        channel->disconnect();
    });
    const double begin = socket::uptimeNow();
    EXPECT_EQ(failureOf([&] { channel->request(LegacyRequest(LegacyOperation::status)); }), LegacyRPCError::closed);
    EXPECT_LT(socket::uptimeNow() - begin, 2.0);
    other.join();
    // A request made after the disconnect must fail at once in the same way, not wait for its
    // deadline.
    EXPECT_EQ(failureOf([&] { channel->request(LegacyRequest(LegacyOperation::status)); }), LegacyRPCError::closed);
    char pending[256];
    // Bytes sent before the shutdown are still delivered, so they have to be drained before the
    // end of the stream shows.
    while (::recv(accepted.get(), pending, sizeof pending, MSG_DONTWAIT) > 0) {
    }  // the request that was sent
    EXPECT_EQ(::recv(accepted.get(), pending, 1, MSG_DONTWAIT), 0) << "the peer sees the shutdown";
}

TEST_F(HandServer, ConcurrentRequestsOnOneChannelNeverInterleave) {
    auto channel = connect(LegacyRPCChannel::Timing{});
    auto server = acceptChannel();
    // Set on the server's thread and read here after the join.
    std::atomic<bool> interleaved = false;
    std::thread answer([&] {
        for (int i = 0; i < 2; ++i) {
            const auto request = server->receive<LegacyRequest>(socket::uptimeNow() + 5);
            // Gives the other thread time to send its request too early, if the lock did not hold
            // it back.
            std::this_thread::sleep_for(100ms);
            char byte = 0;
            // Peeking leaves any early byte in place, so the next receive still starts at a
            // frame's beginning. A return of 0, a closed connection, also counts as a failure.
            if (::recv(server->descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) interleaved = true;
            const std::size_t size = request.configuration ? request.configuration->size() : 0;
            // The reply carries the size of its own request, which shows below that each thread
            // got the answer meant for it, whichever of them went first.
            server->send(LegacyReply(true, std::to_string(size)), std::nullopt);
        }
    });
    // Start as failures with empty messages, so a reply that never arrived cannot pass the checks.
    // Each is written by one thread and read only after both are joined.
    LegacyReply first(false, ""), second(false, "");
    std::thread a([&] { first = channel->request(LegacyRequest(LegacyOperation::start, Bytes(300'000, 'a'))); });
    std::thread b([&] { second = channel->request(LegacyRequest(LegacyOperation::start, Bytes(200'000, 'b'))); });
    a.join();
    b.join();
    answer.join();
    EXPECT_FALSE(interleaved) << "a second request was sent before the first reply";
    EXPECT_EQ(first.message, "300000");
    EXPECT_EQ(second.message, "200000");
}

}  // namespace
}  // namespace velora

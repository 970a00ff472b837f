/*
 * Checks the socket helpers against the real system: the path limits of local addresses, the
 * outcomes of a timed wait, sending to a vanished peer, the peer's path and non-blocking mode.
 * Most tests use a connected pair; the path test binds a listener in /tmp, since a pair has no
 * path to report.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/socket/LocalAddress.h"
#include "platform/socket/SocketIO.h"

namespace velora::socket {
namespace {

TEST(LocalAddress, AcceptsPathsUpTo103BytesWithoutZeroBytes) {
    // The slash and 102 letters make 103 bytes, the longest path accepted; the extra letter
    // further down makes 104.
    const std::string longest = "/" + std::string(102, 'a');
    const auto address = localAddress(longest);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->sun_family, AF_UNIX);
    EXPECT_EQ(std::string(address->sun_path), longest);
    EXPECT_EQ(localAddress(longest + "a"), std::nullopt);
    // The explicit length of 8 keeps the zero byte and the "b" after it; without it the string
    // would end at "/tmp/a".
    EXPECT_EQ(localAddress(std::string("/tmp/a\0b", 8)), std::nullopt);
    // Multi-byte characters count by their bytes: 51 of them are 102 bytes, plus "/" is 103.
    std::string wide = "/";
    for (int i = 0; i < 51; ++i) wide += "\xC3\xA9";
    EXPECT_TRUE(localAddress(wide));
    EXPECT_EQ(localAddress(wide + "a"), std::nullopt);
}

struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~Pair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

TEST(WaitFor, ReportsReadinessTimeoutAndHangUp) {
    Pair pair;
    const double begin = uptimeNow();
    EXPECT_EQ(waitFor(pair.fds[0], POLLIN, begin + 0.05), WaitOutcome::timeout);
    EXPECT_GE(uptimeNow() - begin, 0.05);
    EXPECT_EQ(waitFor(pair.fds[0], POLLIN, uptimeNow() - 1), WaitOutcome::timeout) << "deadline already passed";

    ASSERT_EQ(sendNoSignal(pair.fds[1], "x", 1), 1);
    EXPECT_EQ(waitFor(pair.fds[0], POLLIN, uptimeNow() + 1), WaitOutcome::ready);
    // Without a deadline this would hang if the socket were not writable at once; its send buffer
    // is still empty.
    EXPECT_EQ(waitFor(pair.fds[0], POLLOUT, std::nullopt), WaitOutcome::ready);

    // A number that was just closed makes poll report POLLNVAL, which is not among the awaited
    // events. Nothing may open a descriptor in between, or the number would be valid again.
    const int stale = ::dup(pair.fds[0]);
    ::close(stale);
    EXPECT_EQ(waitFor(stale, POLLIN, uptimeNow() + 1), WaitOutcome::closed) << "only an invalid-descriptor condition";
}

TEST(SendNoSignal, PeerGoneIsAnErrorNotASignal) {
    Pair pair;
    ::close(pair.fds[1]);
    // Keeps the destructor from closing this number a second time.
    pair.fds[1] = -1;
    // At the default, as in the shipped programs: the test programs start with a handler that would
    // hide a send that raised the signal.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &standard, &previous), 0);
    const ssize_t sent = sendNoSignal(pair.fds[0], "x", 1);
    // Saved at once, because restoring the handler may overwrite errno.
    const int error = errno;
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(error, EPIPE);
}

TEST(PeerPath, NamesTheListeningPathOfTheServer) {
    // The process id keeps parallel runs apart. A file left at the path would make bind fail, so
    // it is removed first.
    const std::string path = "/tmp/velora-peer-path-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    auto listener = makeLocalStreamSocket();
    ASSERT_TRUE(listener);
    const auto address = localAddress(path).value();
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    auto client = makeLocalStreamSocket();
    // Completes without an accept: the listener's backlog takes the connection.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(peerPath(client.get()), path);
    ::unlink(path.c_str());

    Pair pair;
    EXPECT_EQ(peerPath(pair.fds[0]), std::nullopt);
}

TEST(PrepareConnected, MakesTheSocketNonBlocking) {
    Pair pair;
    ASSERT_TRUE(prepareConnected(pair.fds[0]));
    char byte = 0;
    // The pair holds no data, so a socket still in blocking mode would hang here.
    EXPECT_EQ(::recv(pair.fds[0], &byte, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(prepareConnected(-1));
}

}  // namespace
}  // namespace velora::socket

/*
 * Tests the port probe against real loopback sockets and the start-up verdict against fake probes.
 * The socket tests take a settled count of open descriptors first and compare with it after each
 * probe, which exposes a leaked probe socket. The verdict tests pass lambdas in place of
 * isListening, so they need no open ports and choose the elapsed time freely.
 */
#include "VeloraShared/LocalListenerReadiness/LocalListenerReadiness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "testsupport/ProcessFootprint.h"

namespace velora::LocalListenerReadiness {
namespace {

// A loopback TCP listener on an ephemeral port; `close()` frees the port for the refused case.
class LoopbackListener {
public:
    LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address still has port 0 here, which lets the kernel pick a free port; getsockname
        // then reads back the chosen one.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the descriptor as gone, so the destructor does not close the same number again
        // after an explicit close.
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST(LocalListenerReadiness, ProbesRealLoopbackPorts) {
    LoopbackListener listener;
    // Counted while the listener is open, so its own descriptor is part of the baseline.
    const auto descriptors = testing::settledCount(testing::openDescriptors);
    EXPECT_TRUE(isListening(listener.port()));
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, descriptors));  // the probe socket is closed
    listener.close();
    EXPECT_FALSE(isListening(listener.port()));
    // One less than the baseline, since the listener's descriptor is gone and the failed probe
    // must leave none behind.
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, descriptors - 1));
}

TEST(LocalListenerReadiness, OutOfRangePortsAreFalseWithoutASocket) {
    const auto descriptors = testing::settledCount(testing::openDescriptors);
    // Cut to 16 bits, 65536 and 1 << 40 would both become 0 and -1 would become 65535, so the
    // range check has to see the full value.
    for (const std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}, std::int64_t{1} << 40}) {
        EXPECT_FALSE(isListening(port)) << port;
        EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, descriptors)) << port;
    }
}

TEST(LocalListenerReadiness, DecidesTheStartupState) {
    const Listener proxy{"proxy", 7890};
    const Listener node{"node-dns", 5301};
    const Listener site{"site-dns", 5302};
    // Builds a probe for which a single port is up.
    const auto only = [](std::int64_t up) { return [up](std::int64_t port) { return port == up; }; };
    const auto none = [](std::int64_t) { return false; };
    struct Case {
        std::vector<Listener> listeners;
        double elapsed;
        std::function<bool(std::int64_t)> listening;
        StartupState expected;
    };
    // The default limit of 8.0 seconds is itself too late: 8.0 times out and 7.99 still waits. An
    // empty list is ready even at NaN, because missing listeners are looked at before the time.
    // With only 5301 up, the two others are reported in list order.
    const Case cases[] = {
        {{}, 0.0, none, StartupState::ready()},
        {{}, 100.0, none, StartupState::ready()},
        {{}, NAN, none, StartupState::ready()},
        {{proxy}, 8.0, none, StartupState::timedOut({proxy})},
        {{proxy}, 7.99, none, StartupState::waiting()},
        {{proxy}, NAN, none, StartupState::timedOut({proxy})},
        {{proxy}, 9.0, only(7890), StartupState::ready()},
        {{proxy, node, site}, 8.5, only(5301), StartupState::timedOut({proxy, site})},
        {{proxy, node, site}, 1.0, only(5301), StartupState::waiting()},
    };
    for (const auto& c : cases) EXPECT_EQ(startupState(c.listeners, c.elapsed, c.listening), c.expected);
    EXPECT_EQ(startupState({proxy, node, site}, 8.5, only(5301)).pending(), (std::vector<Listener>{proxy, site}));
    // A limit of the caller's counts as it is given.
    EXPECT_EQ(startupState({proxy}, 1.5, none, 1.5), StartupState::timedOut({proxy}));
    EXPECT_EQ(startupState({proxy}, 1.49, none, 1.5), StartupState::waiting());
    // 9.0 is past the default limit but under the 20.0 given, so the state is still waiting.
    EXPECT_EQ(startupState({proxy}, 9.0, none, 20.0), StartupState::waiting());
}

TEST(LocalListenerReadiness, ProbesEveryListenerOnceInOrder) {
    std::vector<std::int64_t> probed;
    const auto record = [&](std::int64_t port) {
        probed.push_back(port);
        return true;
    };
    // The ports are out of numeric order, so a probe sequence sorted by port would fail the
    // comparison below.
    EXPECT_TRUE(startupState({{"a", 3}, {"b", 1}, {"c", 2}}, 0, record).isReady());
    EXPECT_EQ(probed, (std::vector<std::int64_t>{3, 1, 2}));
}

TEST(LocalListenerReadiness, DescribesListenersAsRoleAndPort) {
    EXPECT_EQ((Listener{"node-dns", 5301}).description(), "node-dns:5301");
}

}  // namespace
}  // namespace velora::LocalListenerReadiness

#include "VeloraHelper/tests/HelperInstallation.h"

#include "platform/socket/FramedSocket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1 << 20;
// What serving a handful of connections may add to the daemon's resident memory.
constexpr std::size_t idleGrowthBound = 8 * mebibyte;

// The daemon of a test installation on one transport, with services to point at the core.
class HelperUnderLoad : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        installation = std::make_unique<HelperInstallation>(GetParam());
        installation->addServices();
        installation->scriptCore({});
    }

    void serve() {
        installation->startDaemon({"--startup-timeout-ms", "1500", "--proxy-interval-ms", "200"});
        ASSERT_TRUE(installation->waitUntilServing()) << installation->daemonOutput();
        // The first answer brings the daemon's threads and buffers to their working size.
        ASSERT_EQ(installation->client()->status(), answer(false, "2"));
    }

    // A connection of this process (root, not the allowed user) that announces the largest frame.
    files::UniqueFd announcingPeer() const {
        files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = installation->endpoint().string();
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        auto header = socket::FramedSocket::header(socket::FramedSocket::maxPayloadBytes);
        ::send(fd.get(), header.data(), header.size(), MSG_NOSIGNAL);
        return fd;
    }

    static bool closedWithin(int fd, std::chrono::milliseconds limit) {
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    }

    std::unique_ptr<HelperInstallation> installation;
};

TEST_P(HelperUnderLoad, SilentPeersAnnouncingTheLargestFrameReserveNothingAndOnlyEightAreServed) {
    serve();
    const std::size_t before = installation->daemonResidentBytes();

    std::vector<std::unique_ptr<HelperClient>> peers;
    int served = 0;
    int closed = 0;
    for (int i = 0; i < 16; ++i) {
        peers.push_back(installation->client());
        auto reply = peers.back()->announce(socket::FramedSocket::maxPayloadBytes);
        if (reply == answer(true, "read")) ++served;
        if (reply == answer(false, "closed")) ++closed;
    }
    EXPECT_EQ(served, 8);
    EXPECT_EQ(closed, 8);
    const std::size_t after = installation->daemonResidentBytes();
    EXPECT_LT(after, before + idleGrowthBound) << "before " << before / mebibyte << " MiB, after " << after / mebibyte
                                               << " MiB with 8 peers announcing 48 MiB each";
}

TEST_P(HelperUnderLoad, AThousandRefusedPeersLeaveTheDaemonAsItWas) {
    serve();
    const std::size_t before = installation->daemonResidentBytes();

    for (int batch = 0; batch < 20; ++batch) {
        std::vector<files::UniqueFd> peers;
        for (int i = 0; i < 50; ++i) peers.push_back(announcingPeer());
        for (const auto& peer : peers) ASSERT_TRUE(closedWithin(peer.get(), 10s)) << "a peer of another user is served";
    }

    const std::size_t after = installation->daemonResidentBytes();
    EXPECT_LT(after, before + idleGrowthBound)
        << "before " << before / mebibyte << " MiB, after " << after / mebibyte << " MiB";
    EXPECT_EQ(installation->client()->status(), answer(false, "2"));
}

INSTANTIATE_TEST_SUITE_P(BothTransports, HelperUnderLoad, ::testing::Values(Transport::xpc, Transport::legacy),
                         [](const auto& info) { return info.param == Transport::xpc ? "Xpc" : "Socket"; });

}  // namespace
}  // namespace velora::testing

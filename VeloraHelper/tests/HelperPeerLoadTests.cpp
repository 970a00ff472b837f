#include "VeloraHelper/tests/HelperInstallation.h"

#include "VeloraHelper/HelperTexts.h"
#include "platform/socket/FramedSocket.h"
#include "testsupport/AddressSanitizer.h"
#include "testsupport/Eventually.h"
#include "testsupport/ProcessFootprint.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1 << 20;
// What serving a handful of connections may add to the daemon's resident memory, at most.
constexpr std::size_t idleGrowthBound = 8 * mebibyte;

// While it lives, the process can get `spare` more descriptors and no more: its limit sits at the
// number of its free slot past those, set again whenever a descriptor it held only for a moment is
// closed. A descriptor it is about to close (`freed`) counts as free already, so where that one
// lies decides nothing.
class DescriptorsExhausted {
public:
    explicit DescriptorsExhausted(pid_t pid, rlim_t spare = 0, std::optional<int> freed = std::nullopt)
        : pid_(pid), spare_(spare), freed_(freed) {
        EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &before_), 0);
        int stable = 0;
        while (stable < 5) {
            rlimit limit{limitNow(), before_.rlim_max};
            if (limit.rlim_cur == current_) {
                ++stable;
            } else {
                stable = 0;
                EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr), 0);
                current_ = limit.rlim_cur;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~DescriptorsExhausted() { ::prlimit(pid_, RLIMIT_NOFILE, &before_, nullptr); }

private:
    rlim_t limitNow() const {
        std::set<rlim_t> used;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
            used.insert(std::stoul(entry.path().filename().string()));
        if (freed_) used.erase(static_cast<rlim_t>(*freed_));
        rlim_t slot = 0;
        for (rlim_t free = 0;; ++slot) {
            if (used.contains(slot)) continue;
            if (free++ == spare_) return slot;
        }
    }

    pid_t pid_;
    rlim_t spare_;
    std::optional<int> freed_;
    rlimit before_{};
    rlim_t current_ = RLIM_INFINITY;
};

// The number of the process descriptor that `owner` holds of its child `child`, if any.
std::optional<int> processDescriptorOf(pid_t owner, pid_t child) {
    const std::string folder = "/proc/" + std::to_string(owner) + "/fdinfo";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);)
            if (line == "Pid:\t" + std::to_string(child)) return std::stoi(entry.path().filename().string());
    }
    return std::nullopt;
}

// The daemon of a test installation on one transport, with services to point at the core.
class HelperUnderLoad : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        installation = std::make_unique<HelperInstallation>(GetParam());
        installation->addServices(false);
        installation->scriptCore({});
    }

    void serve() {
#ifdef VELORA_ADDRESS_SANITIZER
        // The sanitizer holds freed blocks back on purpose, which would count as the daemon's own
        // memory here; the daemon under test frees them at once.
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string withoutQuarantine =
            std::string(options ? options : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        ::setenv("ASAN_OPTIONS", withoutQuarantine.c_str(), 1);
#endif
        installation->startDaemon({"--proxy-interval-ms", "200"});
        ASSERT_TRUE(installation->waitUntilServing()) << installation->daemonOutput();
        // The first answer brings the daemon's threads and buffers to their working size.
        ASSERT_EQ(installation->client()->status(), answer(false, "2"));
    }

    // A connection of this process (root, not the allowed user) that announces the largest frame.
    UniqueFd announcingPeer() const {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = installation->endpoint().string();
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        auto header = socket::FramedSocket::header(socket::FramedSocket::maxPayloadBytes);
        ::send(fd.get(), header.data(), header.size(), MSG_NOSIGNAL);
        return fd;
    }

    // Lines the daemon logged of the system proxy that read so.
    std::size_t logged(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : installation->logLines()) count += line == "com.tesmora.mac/SystemProxy: " + text;
        return count;
    }

    Count resident() const {
        return [this] { return installation->daemonResidentBytes(); };
    }

    // An idle daemon's resident memory still moves by a page now and then, on one transport so often
    // that it need not rest: its least over half a second is the baseline.
    std::size_t residentBaseline() const {
        return settledCount(resident(), 500ms);
    }

    pid_t corePid() const {
        pid_t core = 0;
        std::ifstream(installation->root() / "core.pid") >> core;
        return core;
    }

    static constexpr const char* restoreDeferred = "restore deferred: no file descriptor available";

    static bool closedWithin(int fd, std::chrono::milliseconds limit) {
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    }

    std::unique_ptr<HelperInstallation> installation;
};

TEST_P(HelperUnderLoad, SilentPeersAnnouncingTheLargestFrameReserveNothingAndOnlyEightAreServed) {
    serve();
    const std::size_t before = residentBaseline();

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
    EXPECT_TRUE(settlesAtMost(resident(), before + idleGrowthBound))
        << "from " << before / mebibyte << " MiB with 8 peers announcing 48 MiB each";
}

TEST_P(HelperUnderLoad, AThousandRefusedPeersLeaveTheDaemonAsItWas) {
    serve();
    const std::size_t before = residentBaseline();

    for (int batch = 0; batch < 20; ++batch) {
        std::vector<UniqueFd> peers;
        for (int i = 0; i < 50; ++i) peers.push_back(announcingPeer());
        for (const auto& peer : peers) ASSERT_TRUE(closedWithin(peer.get(), 10s)) << "a peer of another user is served";
    }

    EXPECT_TRUE(settlesAtMost(resident(), before + idleGrowthBound)) << "from " << before / mebibyte << " MiB";
    EXPECT_EQ(installation->client()->status(), answer(false, "2"));
}

TEST_P(HelperUnderLoad, PassesThatRunOutOfDescriptorsWaitForTheNextTickAndTheSessionLives) {
#ifdef VELORA_ADDRESS_SANITIZER
    // The undefined-behaviour checks of a virtual call probe the object's vtable through a pipe of
    // their own; in a daemon without a free descriptor they fail on every call not checked before.
    GTEST_SKIP() << "the sanitizer's type checks need descriptors of their own";
#endif
    serve();
    auto client = installation->client();
    const int port = freeLoopbackPort();
    ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));
    auto deferrals = [&] { return logged("pass deferred: no file descriptor available"); };

    {
        DescriptorsExhausted exhausted(installation->daemonPid());
        // A service that appears meanwhile waits for a pass that can open the settings.
        installation->addKdeStore();
        EXPECT_TRUE(eventually([&] { return deferrals() == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return installation->pointsAt("kde", port); }));
    EXPECT_EQ(client->status(), answer(true, "2"));

    // The clean-up after the core's end waits the same way instead of ending the daemon, however
    // the descriptor the core's end frees lies.
    {
        const pid_t core = corePid();
        ASSERT_GT(core, 0);
        DescriptorsExhausted exhausted(installation->daemonPid(), 0,
                                       processDescriptorOf(installation->daemonPid(), core));
        ASSERT_EQ(::kill(core, SIGKILL), 0);
        EXPECT_TRUE(eventually([&] { return logged(restoreDeferred) == 1; }));
        EXPECT_TRUE(installation->pointsAt("gnome", port));
        EXPECT_TRUE(std::filesystem::exists(installation->journal()));
    }
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(installation->journal()); }, daemonCleanUpLimit));
    EXPECT_EQ(installation->proxiesOf("gnome"), plist::PlistValue(HelperInstallation::userProxies()));
    EXPECT_EQ(installation->proxiesOf("kde"), plist::PlistValue(HelperInstallation::noProxies()));
    EXPECT_TRUE(installation->daemonRunning());
    EXPECT_EQ(client->status(), answer(false, HelperTexts::coreExited(9)));
    if (::testing::Test::HasFailure()) {
        for (const auto& line : installation->logLines()) std::fprintf(stderr, "the helper logged: %s\n", line.c_str());
        std::fprintf(stderr, "the helper wrote: %s\n", installation->daemonOutput().c_str());
    }
}

// The restore after the core's end needs more descriptors than are left here (the lock, the store
// tool's file, input, output and start), and fails for want of one whatever the count: it waits,
// and the helper lives. With exactly one to spare the lock took it, and a check made after the
// failure found it free again.
TEST_P(HelperUnderLoad, ARestoreShortOfDescriptorsWaitsForThemWhateverIsLeftToSpare) {
#ifdef VELORA_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's type checks need descriptors of their own";
#endif
    serve();
    auto client = installation->client();
    for (rlim_t spare : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::to_string(spare) + " to spare");
        const int port = freeLoopbackPort();
        ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));
        const pid_t core = corePid();
        ASSERT_GT(core, 0);
        const auto deferredBefore = logged(restoreDeferred);
        {
            DescriptorsExhausted exhausted(installation->daemonPid(), spare,
                                           processDescriptorOf(installation->daemonPid(), core));
            ASSERT_EQ(::kill(core, SIGKILL), 0);
            ASSERT_TRUE(
                eventually([&] { return logged(restoreDeferred) > deferredBefore || !installation->daemonRunning(); }));
            ASSERT_TRUE(installation->daemonRunning()) << installation->daemonOutput();
            EXPECT_TRUE(installation->pointsAt("gnome", port));
            EXPECT_TRUE(std::filesystem::exists(installation->journal()));
        }
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(installation->journal()); }, daemonCleanUpLimit));
        EXPECT_EQ(installation->proxiesOf("gnome"), plist::PlistValue(HelperInstallation::userProxies()));
        ASSERT_TRUE(installation->daemonRunning()) << installation->daemonOutput();
        EXPECT_EQ(client->status(), answer(false, HelperTexts::coreExited(9)));
    }
    if (::testing::Test::HasFailure()) {
        for (const auto& line : installation->logLines()) std::fprintf(stderr, "the helper logged: %s\n", line.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(BothTransports, HelperUnderLoad, ::testing::Values(Transport::xpc, Transport::legacy),
                         [](const auto& info) { return info.param == Transport::xpc ? "Xpc" : "Socket"; });

}  // namespace
}  // namespace velora::testing

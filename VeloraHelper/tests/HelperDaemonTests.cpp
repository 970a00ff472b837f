#include "VeloraHelper/tests/HelperInstallation.h"
#include "VeloraHelper/tests/ServiceConfinement.h"

#include "VeloraHelper/CoreManager.h"
#include "VeloraHelper/HelperTexts.h"
#include "VeloraHelper/StopDeadline.h"
#include "VeloraHelper/StoreToolServices.h"
#include "VeloraHelper/SystemProxy.h"
#include "VeloraHelper/tests/FakeProxyServices.h"
#include "VeloraHelper/tests/ServiceGroup.h"
#include "VeloraShared/LogPrivacy/LogPrivacy.h"
#include "platform/files/Files.h"
#include "platform/netconfig/RouteTable.h"
#include "platform/netconfig/SystemBus.h"
#include "platform/plist/PlistCodec.h"
#include "platform/syslog/CapturingLogSink.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Eventually.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/NamespaceEntry.h"
#include "testsupport/NetworkLab.h"
#include "testsupport/bus/FakeResolved.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string& busyText = HelperTexts::busy;
const std::string& configurationText = HelperTexts::configuration;
const std::string& otherOwnerText = HelperTexts::otherOwner;
const std::string& restoreText = HelperTexts::restore;

// A listener some other program holds on a loopback port.
class TakenPort {
public:
    explicit TakenPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~TakenPort() { ::close(fd_); }

private:
    int fd_;
};

std::string prefixOf(const std::string& text, std::size_t length) {
    return text.substr(0, length);
}

// A text with an elapsed time, up to where the time begins.
std::string untilElapsed(const std::string& text) {
    return text.substr(0, text.find("elapsed=") + 8);
}

// The daemon of a test installation, on one transport, with services to point at the core.
class HelperDaemon : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        installation = std::make_unique<HelperInstallation>(GetParam());
        installation->addServices();
        installation->scriptCore({});
    }
    void TearDown() override {
        if (installation && installation->daemonRunning()) {
            EXPECT_EQ(installation->daemonOutput(), "");
        }
    }

    // The daemon's own start-up limit and grace period: a loaded machine can take more than a
    // second to start a core or to end one on SIGTERM. The tests of those limits shorten them in
    // `extra`, which comes last and so wins.
    void serve(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> options{"--proxy-interval-ms", "200"};
        options.insert(options.end(), extra.begin(), extra.end());
        installation->startDaemon(options);
        ASSERT_TRUE(installation->waitUntilServing()) << installation->daemonOutput();
    }

    // The last start-up line is `text`.
    bool loggedLast(const std::string& text) {
        auto lines = installation->logLines();
        return !lines.empty() && lines.back().ends_with("com.tesmora.mac/CoreStartup: " + text);
    }

    std::size_t startupLineCount() {
        std::size_t count = 0;
        for (const auto& line : installation->logLines())
            if (line.find("/CoreStartup: ") != std::string::npos) ++count;
        return count;
    }

    void expectServicesAsBefore() {
        EXPECT_EQ(installation->proxiesOf("gnome"), plist::PlistValue(HelperInstallation::userProxies()));
        EXPECT_EQ(installation->proxiesOf("kde"), plist::PlistValue(HelperInstallation::noProxies()));
    }

    std::unique_ptr<HelperInstallation> installation;
};

TEST_P(HelperDaemon, ProxyModeStartPointsEveryEnabledServiceAtTheCoreAndStopPutsThemBack) {
    serve();
    auto client = installation->client();
    int port = freeLoopbackPort();
    EXPECT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));

    EXPECT_TRUE(installation->pointsAt("gnome", port));
    EXPECT_TRUE(installation->pointsAt("kde", port));
    EXPECT_TRUE(fs::exists(installation->journal()));
    auto folders = installation->startFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].size(), 36u);
    EXPECT_EQ(client->status(), answer(true, "2"));

    EXPECT_EQ(client->stop(), answer(true, ""));
    expectServicesAsBefore();
    EXPECT_FALSE(fs::exists(installation->journal()));
    EXPECT_TRUE(installation->startFolders().empty());
    EXPECT_TRUE(fs::is_directory(installation->runRoot()));
    EXPECT_EQ(client->status(), answer(false, "2"));
    EXPECT_EQ(client->stop(), answer(true, ""));
}

TEST_P(HelperDaemon, TunnelModeRoutesTheLocalResolverThroughTheTunnelAndLeavesTheProxiesAlone) {
    NetworkLab lab;
    if (!lab.usable()) GTEST_SKIP() << lab.whyNot();
    NamespaceEntry inside(lab.client());  // the daemon starts in there
    ASSERT_TRUE(lab.tunnelUp());          // the device a core in TUN mode brings up
    // resolv.conf is a link, as resolvconf and NetworkManager make it.
    fs::create_directories(installation->root() / "run/resolvconf");
    std::ofstream(installation->root() / "run/resolvconf/resolv.conf") << "nameserver 10.77.0.1\n";
    fs::create_directories(installation->root() / "etc");
    fs::create_symlink("/run/resolvconf/resolv.conf", installation->root() / "etc/resolv.conf");
    const auto resolver = *netconfig::IPAddress::parse("10.77.0.1");
    const auto tunnel = static_cast<int>(::if_nametoindex(NetworkLab::tunnel));
    serve();
    auto client = installation->client();
    EXPECT_EQ(client->start(tunnelConfiguration(freeLoopbackPort())), answer(true, "2"));
    EXPECT_EQ(netconfig::RouteTable::outputLink(resolver), tunnel);
    expectServicesAsBefore();

    EXPECT_EQ(client->stop(), answer(true, ""));
    EXPECT_NE(netconfig::RouteTable::outputLink(resolver), tunnel);

    // A core whose listeners are up before its tunnel device: the helper waits for the device.
    ASSERT_TRUE(lab.tunnelDown());
    const int port = freeLoopbackPort();
    auto started = std::async(std::launch::async, [&] { return client->start(tunnelConfiguration(port)); });
    ASSERT_TRUE(eventually([&] { return LocalListenerReadiness::isListening(port); }));
    ASSERT_TRUE(lab.tunnelUp());
    EXPECT_EQ(started.get(), answer(true, "2"));
    EXPECT_EQ(netconfig::RouteTable::outputLink(resolver), static_cast<int>(::if_nametoindex(NetworkLab::tunnel)));
    EXPECT_EQ(client->stop(), answer(true, ""));

    // A resolv.conf that is there but cannot be read: the servers programs ask are unknown.
    fs::remove(installation->root() / "run/resolvconf/resolv.conf");
    fs::create_directory(installation->root() / "run/resolvconf/resolv.conf");
    EXPECT_EQ(client->start(tunnelConfiguration(freeLoopbackPort())), answer(false, HelperTexts::tunnelDNS));
}

// The soft and hard descriptor limits a process runs with.
std::pair<std::uint64_t, std::uint64_t> descriptorLimits(pid_t pid) {
    rlimit limit{};
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0) << pid;
    return {limit.rlim_cur, limit.rlim_max};
}

// The core carries every connection of the machine in TUN mode: it runs with the unit's hard
// descriptor limit, which it raises its soft one to at start, while the helper keeps the unit's low
// soft limit.
TEST_P(HelperDaemon, TheCoreRunsWithTheUnitsHardDescriptorLimitWhileTheHelperKeepsItsSoftOne) {
    const auto unit = ServiceConfinement::ofUnit(installation->serviceUnit());
    EXPECT_GE(unit.hardDescriptors, 65'536u);
    EXPECT_LE(unit.softDescriptors, 256u);
    serve();
    auto client = installation->client();
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    pid_t core = 0;
    std::ifstream(installation->root() / "core.pid") >> core;
    ASSERT_GT(core, 0);
    // The hard limit as this test could hand it on (a test process without CAP_SYS_RESOURCE gives at
    // most its own).
    const std::uint64_t hard = unit.launchedHardDescriptors();
    EXPECT_EQ(descriptorLimits(core), std::pair(hard, hard));
    EXPECT_EQ(descriptorLimits(installation->daemonPid()), std::pair(unit.softDescriptors, hard));
    EXPECT_EQ(client->stop(), answer(true, ""));
}

// How many connections a bus holds now, as it lists them.
int connectionsOn(const testing::PrivateBus& bus) {
    GDBusConnection* own = bus.connect();
    GVariant* reply = g_dbus_connection_call_sync(own, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    int count = 0;
    if (reply) {
        GVariantIter* names = nullptr;
        const char* name = nullptr;
        g_variant_get(reply, "(as)", &names);
        while (g_variant_iter_next(names, "&s", &name))
            if (name[0] == ':') ++count;
        g_variant_iter_free(names);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(own, nullptr, nullptr);
    g_object_unref(own);
    return count - 1;  // not this one
}

// Another local user holds every slot the system bus keeps for connections that still authenticate
// once the helper runs: a TUN start is served on the connection the helper made at its own start,
// and the tunnel's link is set at resolved.
TEST_P(HelperDaemon, ATunnelStartWhileAnotherUserHoldsTheBussSlotsForNewConnectionsSetsTheTunnelsLink) {
    NetworkLab lab;
    if (!lab.usable()) GTEST_SKIP() << lab.whyNot();
    NamespaceEntry inside(lab.client());  // the daemon starts in there
    ASSERT_TRUE(lab.tunnelUp());
    fs::create_directories(installation->root() / "etc");
    std::ofstream(installation->root() / "etc/resolv.conf") << "nameserver 127.0.0.53\nnameserver 10.77.0.1\n";
    constexpr testing::BusLimits limits{.incompleteConnections = 16};
    auto bus = testing::systemBusBelow(installation->root(), limits);
    testing::FakeResolved resolved(*bus);
    serve();
    // resolved's connection and the helper's own.
    ASSERT_TRUE(eventually([&] { return connectionsOn(*bus) >= 2; })) << installation->daemonOutput();
    testing::ForkedChild flood(
        0, 0,
        testing::ChildProgram{{BUS_SIGNAL_SENDER_PATH,
                               "unix:path=" + (installation->root() / "run/dbus/system_bus_socket").string(), "65534",
                               "-", "hold", std::to_string(2 * limits.incompleteConnections)}});
    ASSERT_TRUE(eventually([&] {
        return !netconfig::SystemBus::connect(installation->root(), std::chrono::steady_clock::now() + 300ms);
    })) << "the flood did not keep a new connection out";

    auto client = installation->client();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(client->start(tunnelConfiguration(freeLoopbackPort())), answer(true, "2"));
    std::cout << "the start answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()
              << " ms\n";
    const auto tunnel = static_cast<int>(::if_nametoindex(NetworkLab::tunnel));
    EXPECT_EQ(resolved.linkDNS(tunnel), std::vector<std::string>{"2:172.29.239.2"});
    EXPECT_EQ(netconfig::RouteTable::outputLink(*netconfig::IPAddress::parse("10.77.0.1")), tunnel);
    EXPECT_EQ(client->stop(), answer(true, ""));
    EXPECT_TRUE(resolved.linkDNS(tunnel).empty()) << "the stop reverted the link";
}

TEST_P(HelperDaemon, DNSFailuresOfTheCoreAreLoggedOnlyWhenANodeBootstrapServerIsConfigured) {
    auto failure = [](const std::string& id) {
        return std::vector<std::string>{
            "DEBUG[0012] [" + id + " 15ms] dns: match[3] inbound=node-dns => evaluate(node-udp, timeout=2s)",
            "DEBUG[0012] [" + id + " 15ms] dns: exchange failed for a.lan: i/o timeout"};
    };
    const std::string expected = "com.tesmora.mac/DNS: scope=node resolver=" + LogPrivacy::resolver("9.9.9.9:53") +
                                 " transport=udp stage=dns-query reason=timeout";
    auto dnsLines = [&] {
        std::vector<std::string> lines;
        for (const auto& line : installation->logLines())
            if (line.find("/DNS: ") != std::string::npos) lines.push_back(line);
        return lines;
    };

    installation->scriptCore({{"stderr", failure("41")}});
    serve();
    auto client = installation->client();
    ASSERT_EQ(client->start(watchedResolverConfiguration(freeLoopbackPort(), "node-bootstrap")), answer(true, "2"));
    EXPECT_TRUE(eventually([&] { return dnsLines().size() == 1; }));
    EXPECT_EQ(dnsLines(), std::vector<std::string>{expected});
    ASSERT_EQ(client->stop(), answer(true, ""));

    // Without a "node-bootstrap" server the core's error output goes nowhere.
    ASSERT_EQ(client->start(watchedResolverConfiguration(freeLoopbackPort(), "bootstrap")), answer(true, "2"));
    pid_t core = 0;
    std::ifstream(installation->root() / "core.pid") >> core;
    ASSERT_GT(core, 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(core) + "/fd/2"), "/dev/null");
    EXPECT_EQ(dnsLines().size(), 1u);
}

TEST_P(HelperDaemon, TheCoreBelongsToTheSessionThatStartedIt) {
    serve();
    auto owner = installation->client();
    auto other = installation->client();
    int port = freeLoopbackPort();
    ASSERT_EQ(owner->start(proxyConfiguration(port)), answer(true, "2"));

    EXPECT_EQ(other->start(proxyConfiguration(freeLoopbackPort())), answer(false, busyText));
    EXPECT_EQ(owner->start(proxyConfiguration(freeLoopbackPort())), answer(false, busyText));
    EXPECT_EQ(other->stop(), answer(false, otherOwnerText));
    EXPECT_EQ(other->status(), answer(true, "2"));
    // Closing a connection that owns nothing changes nothing.
    other->close();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(owner->status(), answer(true, "2"));
    EXPECT_TRUE(installation->pointsAt("gnome", port));

    // The end of the owner's connection stops its core.
    owner->close();
    EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, daemonCleanUpLimit));
    expectServicesAsBefore();
    EXPECT_EQ(other->status(), answer(false, "2"));
}

TEST_P(HelperDaemon, AKilledOwnerStopsItsCoreAndTheSettingsComeBack) {
    serve();
    auto owner = installation->client();
    ASSERT_EQ(owner->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    owner->kill();
    EXPECT_TRUE(eventually([&] { return !fs::exists(installation->journal()); }, daemonCleanUpLimit));
    expectServicesAsBefore();
    EXPECT_EQ(installation->client()->status(), answer(false, "2"));
}

TEST_P(HelperDaemon, AFramedSocketStartUnansweredWithinTheReplyWaitEndsItsConnectionAndItsCore) {
    if (GetParam() != Transport::legacy) GTEST_SKIP() << "only the framed socket's server waits for an answer";
    installation->scriptCore({{"listenDelayMs", 3000}});
    serve({"--reply-wait-ms", "300"});
    auto owner = installation->client();
    const auto reply = owner->start(proxyConfiguration(freeLoopbackPort()));
    EXPECT_EQ(reply.failure, std::optional<std::string>("error LegacyRPCError.closed")) << reply;
    // The end of the connection stops the start it made.
    EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, daemonCleanUpLimit));
    expectServicesAsBefore();
}

TEST_P(HelperDaemon, APortAlreadyTakenIsReportedBeforeAnythingIsCreated) {
    serve();
    int port = freeLoopbackPort();
    TakenPort taken(port);
    auto client = installation->client();
    EXPECT_EQ(client->start(proxyConfiguration(port)), answer(false, HelperTexts::portInUse({{"proxy", port}})));
    EXPECT_TRUE(installation->startFolders().empty());
    EXPECT_EQ(client->status(), answer(false, HelperTexts::portInUse({{"proxy", port}})));
    auto lines = installation->logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("com.tesmora.mac/CoreStartup: 本地端口已被占用"), std::string::npos);
}

TEST_P(HelperDaemon, ACoreThatIsNotTheRequiredCodeIsRefused) {
    serve();
    auto client = installation->client();
    // Another signed program in the core's place.
    fs::copy_file(installation->clientProgram(), installation->core(), fs::copy_options::overwrite_existing);
    EXPECT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(false, configurationText));
    // The right program, changed after signing.
    fs::copy_file(STAND_IN_CORE_PATH, installation->core(), fs::copy_options::overwrite_existing);
    {
        std::fstream core(installation->core(), std::ios::in | std::ios::out | std::ios::binary);
        core.seekp(100);
        core.put('\x7f');
    }
    EXPECT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(false, configurationText));
    // A group-writable core, and a core reached through a link.
    fs::copy_file(STAND_IN_CORE_PATH, installation->core(), fs::copy_options::overwrite_existing);
    files::chmod(installation->core(), 0775);
    EXPECT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(false, configurationText));
    files::chmod(installation->core(), 0755);
    fs::rename(installation->core(), installation->root() / "real-core");
    fs::create_symlink(installation->root() / "real-core", installation->core());
    EXPECT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(false, configurationText));
    EXPECT_TRUE(installation->startFolders().empty());
    EXPECT_EQ(client->status(), answer(false, configurationText));
    // A refusal is told to the client alone.
    EXPECT_EQ(startupLineCount(), 0u);
}

TEST_P(HelperDaemon, ARunRootThatIsNotRootsAloneIsRefused) {
    serve();
    auto client = installation->client();
    files::chmod(installation->runRoot(), 0755);
    EXPECT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(false, configurationText));
    files::chmod(installation->runRoot(), 0700);
    files::chown(installation->runRoot(), allowedUID, 0);
    EXPECT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(false, configurationText));
    files::chown(installation->runRoot(), 0, 0);
    EXPECT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
}

TEST_P(HelperDaemon, ACoreThatEndsBeforeItListensIsReportedWithItsStatus) {
    installation->scriptCore({{"listen", false}, {"exitAfterMs", 200}, {"exitStatus", 1}});
    serve();
    auto client = installation->client();
    auto reply = client->start(proxyConfiguration(freeLoopbackPort()));
    EXPECT_FALSE(reply.value);
    const std::string prefix = untilElapsed(HelperTexts::endedBeforeReady("1", 0));
    EXPECT_EQ(prefixOf(reply.message, prefix.size()), prefix) << reply;
    EXPECT_TRUE(reply.message.ends_with("ms）。")) << reply;
    EXPECT_TRUE(loggedLast(reply.message));
    EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, daemonCleanUpLimit));
    expectServicesAsBefore();
    EXPECT_EQ(client->status(), answer(false, reply.message));
}

TEST_P(HelperDaemon, AStopDuringTheReadinessWaitEndsTheStartWithTheBeforeReadyText) {
    // The socket server notices a departed client only once its pending request is answered.
    if (GetParam() == Transport::legacy) GTEST_SKIP();
    installation->scriptCore({{"listenDelayMs", 1000}});
    serve();
    auto owner = installation->client();
    owner->connect();
    std::thread starting([&] { owner->start(proxyConfiguration(freeLoopbackPort())); });
    // The start folder appears while the start runs on the manager's queue, so the stop that the
    // end of the connection makes comes after it, in the readiness wait: the core waits a second
    // before it listens.
    EXPECT_TRUE(eventually([&] { return !installation->startFolders().empty(); }));
    owner->kill();  // its connection ends, which stops the core it is starting
    starting.join();
    auto observer = installation->client();
    EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, daemonCleanUpLimit));
    // The readiness poll notices the departed core at its next tick, after the clean-up.
    const std::string ended = HelperTexts::endedBeforeReady("", 0);
    const std::string prefix = ended.substr(0, ended.find("，elapsed="));
    auto status = observer->status();
    eventually([&] {
        status = observer->status();
        return prefixOf(status.message, prefix.size()) == prefix;
    });
    EXPECT_EQ(answer(false, prefixOf(status.message, prefix.size())), answer(false, prefix)) << status;
}

// While the start waits, its core is attached and runs, but status does not say running: the start
// may still fail.
TEST_P(HelperDaemon, ACoreThatNeverListensTimesOutAndIsStopped) {
    installation->scriptCore({{"listen", false}});
    serve({"--startup-timeout-ms", "1500"});
    auto client = installation->client();
    auto observer = installation->client();
    int port = freeLoopbackPort();
    auto began = std::chrono::steady_clock::now();
    auto starting = std::async(std::launch::async, [&] { return client->start(proxyConfiguration(port)); });
    ASSERT_TRUE(eventually([&] { return !installation->startFolders().empty(); }));
    const auto meanwhile = observer->status();
    const bool stillStarting = starting.wait_for(0s) == std::future_status::timeout;
    auto reply = starting.get();
    EXPECT_FALSE(meanwhile.value) << meanwhile;
    if (stillStarting) {
        EXPECT_EQ(meanwhile, answer(false, "2"));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1400ms);
    const std::string prefix = untilElapsed(HelperTexts::readinessTimedOut({{"proxy", port}}, 0));
    ASSERT_EQ(answer(false, prefixOf(reply.message, prefix.size())), answer(false, prefix)) << reply;
    // The limit the daemon was given, not the default eight seconds.
    EXPECT_LT(std::stoll(reply.message.substr(prefix.size())), 5000) << reply;
    EXPECT_TRUE(loggedLast(reply.message));
    EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, daemonCleanUpLimit));
    EXPECT_EQ(client->status().message, reply.message);
}

TEST_P(HelperDaemon, ACoreThatCannotBeLaunchedGivesTheLaunchError) {
    // A signed file that passes every check but is no program the system can run.
    {
        std::ofstream data(installation->core(), std::ios::trunc);
        data << "not a program\n";
    }
    ASSERT_TRUE(runProcess({CODESIGN_TOOL_PATH, "sign", installation->core().string()}).succeeded());
    auto policy = installation->defaultPolicy();
    installation->writePolicy(policy);
    serve();
    auto client = installation->client();
    EXPECT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(false, HelperTexts::launchFailed(ENOEXEC)));
    // The reply comes first, the clean-up right after it.
    EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, daemonCleanUpLimit));
    EXPECT_EQ(client->status().value, false);
}

TEST_P(HelperDaemon, ACoreThatExitsAfterItWasReadyLeavesItsStatus) {
    // The core ends once its start was answered, never at a time a loaded machine could reach
    // before the start is ready.
    serve();
    auto client = installation->client();
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    ASSERT_TRUE(installation->signalCore(SIGINT));  // its status is the signal's number
    EXPECT_TRUE(eventually([&] { return !fs::exists(installation->journal()); }, daemonCleanUpLimit));
    expectServicesAsBefore();
    EXPECT_EQ(client->status(), answer(false, HelperTexts::coreExited(SIGINT)));

    // An exit with status 0 (the stand-in's own end on SIGTERM) leaves the text as it was; the next
    // launch clears it.
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    ASSERT_TRUE(installation->signalCore(SIGTERM));
    // The clean-up puts the user's settings back through child processes first.
    EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, 30s));
    EXPECT_EQ(client->status(), answer(false, "2"));
}

TEST_P(HelperDaemon, ATunnelDNSOrSystemProxyThatCannotBeSetEndsTheCoreWithoutAStartupLine) {
    serve();
    auto client = installation->client();
    struct Case {
        const char* name;
        Bytes configuration;
        std::function<std::shared_ptr<void>()> blocking;  // in the way while it lives
        std::string text;
    };
    const Case cases[] = {
        // The core brings up no tunnel device: none is ever found.
        {"tunnel DNS", tunnelConfiguration(freeLoopbackPort()), [] { return std::shared_ptr<void>(); },
         HelperTexts::tunnelDNS},
        {"system proxy", proxyConfiguration(freeLoopbackPort()),
         [&]() -> std::shared_ptr<void> {
             auto holder = std::make_shared<UniqueFd>(installation->holdProxyLock());
             EXPECT_TRUE(*holder);
             return holder;
         },
         HelperTexts::systemProxy},
    };
    for (const auto& c : cases) {
        const auto linesBefore = startupLineCount();
        {
            auto blocked = c.blocking();
            EXPECT_EQ(client->start(c.configuration), answer(false, c.text)) << c.name;
            // The core it started is ended, and its end cleans up.
            EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, daemonCleanUpLimit)) << c.name;
            EXPECT_EQ(client->status(), answer(false, c.text)) << c.name;
        }
        EXPECT_EQ(startupLineCount(), linesBefore) << c.name;
        expectServicesAsBefore();
        EXPECT_FALSE(fs::exists(installation->journal())) << c.name;
    }
}

TEST_P(HelperDaemon, AFailedReapplyEndsTheCoreAndLeavesTheSystemProxyText) {
    // The core outlasts SIGTERM for the grace period, so the settings can be freed before its end
    // puts them back.
    installation->scriptCore({{"ignoreSIGTERM", true}});
    serve({"--termination-grace-ms", "5000"});
    auto client = installation->client();
    auto observer = installation->client();
    int port = freeLoopbackPort();
    ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));
    {
        UniqueFd holder;
        ASSERT_TRUE(eventually([&] { return bool(holder = installation->holdProxyLock()); }));
        // The next tick cannot take the lock: the core is asked to end.
        EXPECT_TRUE(eventually([&] { return observer->status() == answer(true, HelperTexts::systemProxy); }));
    }
    EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, 15s));
    expectServicesAsBefore();
    EXPECT_EQ(observer->status(), answer(false, HelperTexts::systemProxy));
}

TEST_P(HelperDaemon, ALateFailureOfAnOlderStartLeavesTheNewerCoresState) {
    // The socket server notices a departed client only once its pending request is answered.
    if (GetParam() == Transport::legacy) GTEST_SKIP();
    // The first core never listens and its start polls every three seconds, so the second start is
    // ready before the first start's next poll finds its core gone.
    installation->scriptCore({{"listen", false}});
    serve({"--readiness-poll-ms", "3000", "--startup-timeout-ms", "60000"});
    auto first = installation->client();
    auto second = installation->client();
    first->connect();
    ASSERT_EQ(second->status(), answer(false, "2"));
    std::thread starting([&] { first->start(proxyConfiguration(freeLoopbackPort())); });
    EXPECT_TRUE(eventually([&] { return !installation->startFolders().empty(); }));
    const auto lines = startupLineCount();
    first->kill();  // its end stops its core
    starting.join();
    EXPECT_TRUE(eventually([&] { return installation->startFolders().empty(); }, daemonCleanUpLimit));

    installation->scriptCore({});
    ASSERT_EQ(second->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    // The first start's poll reports its core's end (a start-up line) without touching the state
    // of the newer core. (On a machine too slow for the second start to come first, the order is
    // the ordinary one and the state is the same.)
    if (startupLineCount() == lines) {
        EXPECT_TRUE(eventually([&] { return startupLineCount() > lines; }, 10s));
    }
    EXPECT_EQ(second->status(), answer(true, "2"));
}

TEST_P(HelperDaemon, ACoreThatIgnoresTerminateIsKilledAfterTheGracePeriod) {
    installation->scriptCore({{"ignoreSIGTERM", true}});
    serve({"--termination-grace-ms", "700"});
    auto client = installation->client();
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(client->stop(), answer(true, ""));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 650ms);
    expectServicesAsBefore();
    EXPECT_EQ(client->status(), answer(false, HelperTexts::coreExited(9)));
}

// A killed core's grace runs from its kill, not from SIGTERM. A core that takes longer than that
// grace to end on SIGTERM, but not as long as the termination grace, is never killed: it ends by
// itself, and only then is the stop answered and are the settings put back.
TEST_P(HelperDaemon, ACoreSlowToEndOnTerminateIsNeverKilledAndTheSettingsWaitForItsEnd) {
    if (GetParam() == Transport::legacy) GTEST_SKIP() << "the same on both transports";
    installation->scriptCore({{"terminateDelayMs", 1500}});
    serve({"--termination-grace-ms", "8000", "--kill-grace-ms", "300"});
    auto client = installation->client();
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(client->stop(), answer(true, ""));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
    EXPECT_FALSE(installation->signalCore(0)) << "the settings were put back under a running core";
    expectServicesAsBefore();
    EXPECT_EQ(client->status(), answer(false, "2"));
}

// The unit's stop (its ExecStop) ends the helper as a client's stop would, and returns only once
// the helper has ended: its core is gone and the settings are back before the service manager
// signals anything else of the unit's group.
TEST_P(HelperDaemon, TheServiceStopReturnsOnlyOnceTheHelperHasEndedItsCoreAndPutTheSettingsBack) {
    if (GetParam() == Transport::legacy) GTEST_SKIP() << "the same on both transports";
    if (!stopCanPlaceThisProcess()) GTEST_SKIP() << stopCannotPlaceThisProcess;
    const std::string helper = (installation->helperFolder() / "VeloraHelper").string();
    // No main process (the helper ended before the stop): nothing to wait for.
    EXPECT_TRUE(runProcess({helper, "--stop"}).succeeded());
    installation->scriptCore({{"terminateDelayMs", 1000}});
    serve();
    auto client = installation->client();
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    const pid_t pid = installation->daemonPid();
    const UniqueFd daemon(::pidfd_open(pid, 0));
    ASSERT_TRUE(daemon);

    const auto stopped = runProcess({helper, "--stop", std::to_string(pid)}, {.timeout = 30s});
    EXPECT_TRUE(stopped.succeeded()) << stopped.err;
    pollfd ended{daemon.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the stop returned before the helper ended";
    EXPECT_FALSE(installation->signalCore(0)) << "the stop returned before the core ended";
    expectServicesAsBefore();
    EXPECT_EQ(installation->waitForDaemonExit(), 0);
    // The helper is gone: a second stop has nothing to wait for.
    EXPECT_TRUE(runProcess({helper, "--stop", std::to_string(pid)}).succeeded());
}

// What the service manager does with the rest of the unit's group when the main process is gone
// without a stop, by the unit's kill mode: with "mixed" it kills them outright; with
// "control-group" it sends SIGTERM, and SIGKILL only after the stop timeout, longer than the test
// waits.
void endTheRestOfTheGroup(const ServiceConfinement& unit, pid_t core) {
    ::kill(core, unit.killMode == "mixed" ? SIGKILL : SIGTERM);
}

// The core's routing in TUN mode, as `ip` shows it in the lab's client namespace: its device, its
// policy rule and its table's routes.
std::string coreRouting(const NetworkLab& lab) {
    std::string shown;
    for (const auto& what : {std::vector<std::string>{"link", "show", "dev", NetworkLab::tunnel},
                             {"rule", "show", "table", "77"},
                             {"route", "show", "table", "77"}}) {
        std::vector<std::string> command{"/usr/sbin/ip", "-n", lab.client()};
        command.insert(command.end(), what.begin(), what.end());
        shown += runProcess(command).out;
    }
    return shown;
}

// Whether a TCP connection from here reaches a listener at 10.77.0.1 in the lab's internet, rather
// than the core's redirect.
bool connectionLeavesDirectly(const NetworkLab& lab) {
    UniqueFd listener;
    {
        NamespaceEntry there(lab.internet());
        listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.1", &address.sin_addr);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), generic, length) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), generic, &length) != 0)
        return false;
    UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(connection.get(), generic, length) != 0) return false;
    pollfd accepted{listener.get(), POLLIN, 0};
    return ::poll(&accepted, 1, 5000) == 1;
}

// A helper that dies during a TUN session, or right after a start that failed, leaves the core
// the SIGTERM of the unit's kill mode: the core takes down its device, policy rule, table and
// firewall redirect before it ends, and connections leave as before the session.
TEST_P(HelperDaemon, AHelperKilledDuringTunOrAfterAFailedStartLeavesNothingOfTheCoresRouting) {
    if (GetParam() == Transport::legacy) GTEST_SKIP() << "the same on both transports";
    NetworkLab lab;
    if (!lab.usable()) GTEST_SKIP() << lab.whyNot();
    NamespaceEntry inside(lab.client());  // the daemon and its core start in there
    const auto unit = ServiceConfinement::ofUnit(installation->serviceUnit());
    installation->scriptCore({{"forward", {{"source", "10.77.0.2"}, {"nameServers", {NetworkLab::resolver}}}}});
    const auto resolvConf = installation->root() / "etc/resolv.conf";
    fs::create_directories(resolvConf.parent_path());
    ASSERT_TRUE(connectionLeavesDirectly(lab));
    ASSERT_EQ(coreRouting(lab), "");
    const struct {
        const char* name;
        bool startFails;
    } cases[] = {{"during a session", false}, {"right after a failed start", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(resolvConf);
        if (c.startFails)
            fs::create_directory(resolvConf);  // the tunnel's DNS cannot be set
        else
            std::ofstream(resolvConf) << "nameserver 10.77.0.1\n";
        serve();
        auto client = installation->client();
        EXPECT_EQ(client->start(tunnelConfiguration(freeLoopbackPort())).value, !c.startFails);
        pid_t corePid = 0;
        std::ifstream(installation->root() / "core.pid") >> corePid;
        const UniqueFd core(corePid > 0 ? pidfd_open(corePid, 0) : -1);
        ASSERT_TRUE(core) << "the core ended before the helper";
        if (!c.startFails) {
            const auto routing = coreRouting(lab);
            EXPECT_THAT(routing, ::testing::HasSubstr(NetworkLab::tunnel));
            EXPECT_THAT(routing, ::testing::HasSubstr("fwmark 0x2a lookup 77"));
            EXPECT_THAT(routing, ::testing::HasSubstr("default via"));
        }

        installation->signalDaemon(SIGKILL);
        EXPECT_EQ(installation->waitForDaemonExit(), -SIGKILL);
        endTheRestOfTheGroup(unit, corePid);
        pollfd coreEnded{core.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&coreEnded, 1, 15'000), 1) << "the core outlived the helper";
        EXPECT_EQ(coreRouting(lab), "");
        EXPECT_TRUE(connectionLeavesDirectly(lab)) << "the core's redirect was left";
    }
}

TEST_P(HelperDaemon, TwoStopsWhileTheCoreEndsAreBothAnsweredInOrder) {
    installation->scriptCore({{"ignoreSIGTERM", true}});
    serve({"--termination-grace-ms", "700"});
    auto client = installation->client();
    auto second = installation->client();
    ASSERT_EQ(second->status().value, false);  // connected before the clock of the grace period runs
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    std::thread first([&] { EXPECT_EQ(client->stop(), answer(true, "")); });
    std::this_thread::sleep_for(100ms);
    // Another session is refused at once even while the owner's stop is pending.
    EXPECT_EQ(second->stop(), answer(false, otherOwnerText));
    first.join();
    EXPECT_EQ(second->stop(), answer(true, ""));
}

TEST_P(HelperDaemon, SigtermStopsTheCoreCleansUpAndEndsWithZero) {
    serve();
    auto client = installation->client();
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    installation->signalDaemon(SIGTERM);
    EXPECT_EQ(installation->waitForDaemonExit(), 0);
    expectServicesAsBefore();
    EXPECT_FALSE(fs::exists(installation->journal()));
    EXPECT_TRUE(installation->startFolders().empty());
    EXPECT_EQ(installation->daemonOutput(), "");
}

TEST_P(HelperDaemon, SigtermWithoutACoreEndsAtOnceWithZero) {
    serve();
    installation->signalDaemon(SIGTERM);
    EXPECT_EQ(installation->waitForDaemonExit(2s), 0);
}

TEST_P(HelperDaemon, AFailedRestoreEndsTheDaemonWithOneAndTheNextStartServesAndRetriesUntilItSucceeds) {
    serve();
    auto client = installation->client();
    int port = freeLoopbackPort();
    ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));
    {
        // Another process holds the preferences lock while the core is stopped, and still when the
        // daemon starts again.
        auto holder = installation->holdProxyLock();
        ASSERT_TRUE(holder);
        EXPECT_EQ(client->stop(), answer(false, restoreText));
        EXPECT_EQ(installation->waitForDaemonExit(), 1);
        EXPECT_TRUE(fs::exists(installation->journal()));
        EXPECT_TRUE(installation->pointsAt("gnome", port));

        serve({"--recovery-retry-ms", "100"});
        EXPECT_EQ(installation->client()->status(), answer(false, "2"));
        EXPECT_TRUE(eventually([&] {
            auto lines = installation->logLines();
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.ends_with(
                    "com.tesmora.mac/SystemProxy: the proxy settings an earlier run left applied "
                    "could not be put back; retrying");
            });
        }));
        EXPECT_TRUE(fs::exists(installation->journal()));
        EXPECT_TRUE(installation->pointsAt("gnome", port));
    }
    // The store can be written again: a retry puts the settings back while the daemon serves.
    EXPECT_TRUE(eventually([&] { return !fs::exists(installation->journal()); }, 30s));
    expectServicesAsBefore();
    EXPECT_TRUE(installation->daemonRunning());
}

TEST_P(HelperDaemon, SigtermWhenTheRestoreFailsEndsWithOne) {
    serve();
    auto client = installation->client();
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    auto holder = installation->holdProxyLock();
    ASSERT_TRUE(holder);
    installation->signalDaemon(SIGTERM);
    EXPECT_EQ(installation->waitForDaemonExit(), 1);
    EXPECT_TRUE(fs::exists(installation->journal()));
}

TEST_P(HelperDaemon, AKilledDaemonsSettingsAndFoldersAreCleanedUpAtTheNextStart) {
    serve();
    auto client = installation->client();
    int port = freeLoopbackPort();
    ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));
    pid_t corePid = 0;
    std::ifstream(installation->root() / "core.pid") >> corePid;
    UniqueFd core(corePid > 0 ? pidfd_open(corePid, 0) : -1);
    ASSERT_TRUE(core);
    installation->signalDaemon(SIGKILL);
    EXPECT_EQ(installation->waitForDaemonExit(), -SIGKILL);
    // No service manager ends the daemon's children here: the core ends with the daemon itself.
    pollfd coreEnded{core.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&coreEnded, 1, 10'000), 1) << "the core outlived the killed daemon";
    EXPECT_TRUE(installation->pointsAt("gnome", port));
    EXPECT_EQ(installation->startFolders().size(), 1u);

    serve();
    // Put back by the daemon's first job, while it serves.
    EXPECT_TRUE(eventually([&] { return !fs::exists(installation->journal()); }, 20s));
    expectServicesAsBefore();
    EXPECT_TRUE(installation->startFolders().empty());
    EXPECT_TRUE(fs::exists(installation->runRoot() / "stand-in.json"));  // only start folders go
}

TEST_P(HelperDaemon, OnlyTheAllowedUsersSignedClientIsServed) {
    serve();
    // The endpoint itself belongs to the allowed user: a stranger cannot use it.
    auto stranger = installation->client(strangerUID);
    EXPECT_TRUE(stranger->status().failure);
    auto unsignedClient = installation->unsignedClient();
    EXPECT_TRUE(unsignedClient->status().failure);
    // The signed client run by root, which may reach any endpoint, is still not the allowed user.
    EXPECT_TRUE(installation->client(0)->status().failure);
    EXPECT_EQ(installation->client()->status(), answer(false, "2"));
}

TEST_P(HelperDaemon, OnlyTheEndpointOfTheChosenTransportExists) {
    serve();
    auto other = installation->socketFolder() / (GetParam() == Transport::xpc ? "legacy.sock" : "xpc.sock");
    EXPECT_TRUE(fs::exists(installation->endpoint()));
    EXPECT_FALSE(fs::exists(other));
}

// The manager itself on a test installation, for what the daemon's clients cannot see.
struct ManagerOnInstallation {
    explicit ManagerOnInstallation(const nlohmann::json& coreScript,
                                   const std::function<void(CoreManager::Settings&)>& adjust = nullptr) {
        installation.addServices();
        installation.scriptCore(coreScript);
        CoreManager::Settings settings;  // the real limits
        settings.systemRoot = installation.root();
        settings.proxyServices = std::make_shared<StoreToolServices>(HelperPaths(installation.root()), allowedUID);
        settings.logSink = std::make_shared<syslog::CapturingLogSink>();
        settings.exitProcess = [](int status) { ADD_FAILURE() << "the daemon would have ended with " << status; };
        if (adjust) adjust(settings);
        manager = CoreManager::create(
            codesign::Requirement::parse(HelperInstallation::requirementOf(installation.core())), settings);
    }

    ClientAnswer start(const Bytes& configuration, const crypto::Uuid& owner) {
        auto replied = std::make_shared<std::promise<ClientAnswer>>();
        auto reply = replied->get_future();
        manager->start(configuration, owner,
                       [replied](bool value, std::string text) { replied->set_value(answer(value, std::move(text))); });
        EXPECT_EQ(reply.wait_for(60s), std::future_status::ready);
        return reply.get();
    }

    HelperInstallation installation;
    std::shared_ptr<CoreManager> manager;
};

// The readiness wait at its real values, with its probes counted: eight seconds, and one probe of
// the pending listener every 50 milliseconds.
TEST(CoreManager, TheReadinessWaitLastsEightSecondsWithAProbeEveryFiftyMilliseconds) {
    std::atomic<int> probes{0};
    ManagerOnInstallation core({{"listen", false}}, [&probes](CoreManager::Settings& settings) {
        settings.probe = [&probes](std::int64_t port) {
            ++probes;
            return LocalListenerReadiness::isListening(port);
        };
    });
    const int port = freeLoopbackPort();
    const auto began = std::chrono::steady_clock::now();
    const ClientAnswer timedOut = core.start(proxyConfiguration(port), crypto::Uuid::random());
    const auto took = std::chrono::steady_clock::now() - began;

    const std::string prefix = untilElapsed(HelperTexts::readinessTimedOut({{"proxy", port}}, 0));
    ASSERT_EQ(answer(false, prefixOf(timedOut.message, prefix.size())), answer(false, prefix)) << timedOut;
    const long long elapsed = std::stoll(timedOut.message.substr(prefix.size()));
    EXPECT_GE(elapsed, 8000);
    EXPECT_LT(elapsed, 9000);
    EXPECT_GE(took, 8s);
    // A poll at once and then one every 50 ms: 161 in eight seconds at most, since a loaded machine
    // can only delay a poll; and still no fewer than one every 80 ms.
    EXPECT_LE(probes.load(), 161);
    EXPECT_GE(probes.load(), 100);
    EXPECT_TRUE(eventually([&] { return core.installation.startFolders().empty(); }, daemonCleanUpLimit));
}

TEST(CoreManager, EveryWaitingStopIsAnsweredOnceInArrivalOrderBeforeTheShutdown) {
    // The core outlasts SIGTERM, so every call below is waiting when its end is handled.
    ManagerOnInstallation core({{"ignoreSIGTERM", true}},
                               [](CoreManager::Settings& settings) { settings.timings.terminationGrace = 2s; });
    const auto owner = crypto::Uuid::random();
    ASSERT_EQ(core.start(proxyConfiguration(freeLoopbackPort()), owner), answer(true, "2"));

    std::mutex lock;
    std::vector<std::string> answers;
    auto record = [&](std::string entry) {
        const std::scoped_lock guard(lock);
        answers.push_back(std::move(entry));
    };
    auto stopReply = [&](std::string name) {
        return [&record, name](bool value, const std::string& text) {
            record(name + (value ? " true " : " false ") + text);
        };
    };
    core.manager->stop(owner, stopReply("first"));
    core.manager->stop(owner, stopReply("second"));
    core.manager->shutdown([&](bool restored) { record(restored ? "shutdown restored" : "shutdown failed"); });
    core.manager->stop(owner, stopReply("third"));
    auto count = [&] {
        const std::scoped_lock guard(lock);
        return answers.size();
    };
    ASSERT_TRUE(eventually([&] { return count() == 4; }, 10s));
    EXPECT_EQ(answers, (std::vector<std::string>{"first true ", "second true ", "shutdown restored", "third true "}));
    EXPECT_TRUE(core.installation.startFolders().empty());
}

// A proxy-mode session started while the recovery of an earlier run's settings is being retried
// keeps its settings: its start put the earlier run's back before its install, and no retry may put
// back what the session switched.
TEST(CoreManager, ASessionStartedWhileTheStartupRecoveryIsRetriedKeepsItsSettings) {
    HelperInstallation installation;
    installation.scriptCore({});
    auto services = std::make_shared<FakeProxyServices>();
    const plist::PlistDict users{{"mode", "auto"}, {"autoconfig-url", "http://pac.example/proxy.pac"}};
    services->set("gnome", true, users);
    auto log = std::make_shared<syslog::CapturingLogSink>();
    {
        // An earlier run switched the store and was killed.
        SerialQueue queue{"earlier"};
        SystemProxy::create({installation.root(), 1h, log, services})->install(7890, queue, {});
    }
    ASSERT_TRUE(fs::exists(installation.journal()));
    services->failReads = true;

    CoreManager::Settings settings;
    settings.systemRoot = installation.root();
    settings.proxyServices = services;
    settings.logSink = log;
    settings.exitProcess = [](int status) { ADD_FAILURE() << "the daemon would have ended with " << status; };
    settings.timings.recoveryRetry = 200ms;
    settings.timings.proxyReapplyInterval = 20ms;
    // The stores can be read again from the probe that finds the core listening on: the install
    // follows in the same job of the queue, so no retry comes between them.
    settings.probe = [services](std::int64_t port) {
        const bool listening = LocalListenerReadiness::isListening(port);
        if (listening) services->failReads = false;
        return listening;
    };
    auto manager = CoreManager::create(
        codesign::Requirement::parse(HelperInstallation::requirementOf(installation.core())), settings);
    // The recovery and a retry of it failed: each reads the keys the earlier run switched.
    ASSERT_TRUE(eventually([&] { return services->reads.load() + services->keyReads.load() >= 2; }, 20s));

    const int port = freeLoopbackPort();
    const auto owner = crypto::Uuid::random();
    auto call = [&](auto operation) {
        auto replied = std::make_shared<std::promise<ClientAnswer>>();
        operation([replied](bool value, std::string text) { replied->set_value(answer(value, std::move(text))); });
        auto reply = replied->get_future();
        EXPECT_EQ(reply.wait_for(60s), std::future_status::ready);
        return reply.get();
    };
    ASSERT_EQ(call([&](auto reply) { manager->start(proxyConfiguration(port), owner, reply); }), answer(true, "2"));
    auto pointsAtCore = [&] { return services->proxiesOf("gnome")->at("http/port") == plist::PlistValue(port); };
    ASSERT_TRUE(pointsAtCore());

    // The re-apply pass looks at the stores every 20 ms of the queue's time: past 25 of them, retries
    // due every 200 ms have had their turns. A restore would end the passes.
    const int looks = services->looks.load();
    EXPECT_TRUE(eventually([&] { return services->looks.load() >= looks + 25 || !pointsAtCore(); }, 20s));
    EXPECT_TRUE(pointsAtCore());
    EXPECT_TRUE(fs::exists(installation.journal()));

    EXPECT_EQ(call([&](auto reply) { manager->stop(owner, reply); }), answer(true, ""));
    EXPECT_EQ(services->proxiesOf("gnome"), users);
    EXPECT_FALSE(fs::exists(installation.journal()));
}

// Stores in memory whose look for new stores can be held, as a store tool that does not answer holds
// the manager's queue.
class HeldProxyServices : public FakeProxyServices {
public:
    std::vector<std::string> present() const override {
        {
            std::unique_lock guard(holdLock_);
            if (held_) {
                waiting_ = true;
                changed_.notify_all();
                changed_.wait_for(guard, 60s, [&] { return !held_; });
                waiting_ = false;
            }
        }
        return FakeProxyServices::present();
    }

    void hold() {
        std::lock_guard guard(holdLock_);
        held_ = true;
    }
    void release() {
        std::lock_guard guard(holdLock_);
        held_ = false;
        changed_.notify_all();
    }
    // Whether a look waits on the hold.
    bool waitForLook(std::chrono::milliseconds limit) const {
        std::unique_lock guard(holdLock_);
        return changed_.wait_for(guard, limit, [&] { return waiting_; });
    }

private:
    mutable std::mutex holdLock_;
    mutable std::condition_variable changed_;
    mutable bool held_ = false;
    mutable bool waiting_ = false;
};

// A status says running only while a core runs whose start succeeded: not during its start, and not
// once it has ended. While the queue is held up, the state it last left answers, and the core's end
// reaches that answer before the queue has handled it.
TEST(CoreManager, AStatusSaysRunningOnlyWhileACoreWhoseStartSucceededRuns) {
    HelperInstallation installation;
    // Listening only a while after its launch, so a status comes during the start.
    installation.scriptCore({{"listenDelayMs", 1500}});
    auto services = std::make_shared<HeldProxyServices>();
    services->set("gnome", true, {});
    CoreManager::Settings settings;
    settings.systemRoot = installation.root();
    settings.proxyServices = services;
    settings.logSink = std::make_shared<syslog::CapturingLogSink>();
    settings.exitProcess = [](int status) { ADD_FAILURE() << "the daemon would have ended with " << status; };
    settings.timings.proxyReapplyInterval = 20ms;
    settings.timings.statusPatience = 100ms;
    auto manager = CoreManager::create(
        codesign::Requirement::parse(HelperInstallation::requirementOf(installation.core())), settings);
    auto asked = [](auto operation) {
        auto replied = std::make_shared<std::promise<ClientAnswer>>();
        auto reply = replied->get_future();
        operation([replied](bool value, std::string text) { replied->set_value(answer(value, std::move(text))); });
        return reply;
    };
    auto status = [&] {
        auto reply = asked([&](auto done) { manager->status(done); });
        EXPECT_EQ(reply.wait_for(10s), std::future_status::ready);
        return reply.get();
    };

    auto started =
        asked([&](auto done) { manager->start(proxyConfiguration(freeLoopbackPort()), crypto::Uuid::random(), done); });
    ASSERT_TRUE(eventually([&] { return !installation.startFolders().empty(); }, 10s));
    const auto duringTheStart = status();
    if (started.wait_for(0s) == std::future_status::timeout) {
        EXPECT_EQ(duringTheStart, answer(false, "2"));
    }
    ASSERT_EQ(started.wait_for(clientCallLimit), std::future_status::ready);
    ASSERT_EQ(started.get(), answer(true, "2"));

    services->hold();
    ASSERT_TRUE(services->waitForLook(10s)) << "the re-apply pass never looked";
    EXPECT_EQ(status(), answer(true, "2")) << "the state the successful start left";
    ASSERT_TRUE(installation.signalCore(SIGKILL));
    EXPECT_TRUE(eventually([&] { return status() == answer(false, "2"); }, 10s)) << "the ended core still runs";
    services->release();
    EXPECT_TRUE(eventually([&] { return status() == answer(false, HelperTexts::coreExited(SIGKILL)); }, 10s));
}

// Stores in memory whose first read of some keys is held until released, and that note what each
// call would be given of an hour's limit by the stop's deadline, as the store tool's runner takes it.
class StopLimitedProxyServices : public FakeProxyServices {
public:
    explicit StopLimitedProxyServices(std::shared_ptr<const StopDeadline> stop) : stop_(std::move(stop)) {}

    std::optional<plist::PlistDict> readKeys(const std::string& id,
                                             const std::vector<std::string>& keys) const override {
        note();
        {
            std::unique_lock guard(lock_);
            if (!released_) {
                waiting_ = true;
                changed_.notify_all();
                changed_.wait_for(guard, 60s, [&] { return released_; });
            }
        }
        return FakeProxyServices::readKeys(id, keys);
    }
    std::optional<std::vector<std::string>> write(const std::string& id,
                                                  const plist::PlistDict& changes) const override {
        note();
        return FakeProxyServices::write(id, changes);
    }

    bool waitForHeldRead(std::chrono::milliseconds limit) const {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return waiting_; });
    }
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // The limits noted, in call order.
    std::vector<std::chrono::milliseconds> limits() const {
        std::lock_guard guard(lock_);
        return limits_;
    }

private:
    void note() const {
        std::lock_guard guard(lock_);
        limits_.push_back(stop_->cap(1h));
    }

    std::shared_ptr<const StopDeadline> stop_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    mutable bool released_ = false;
    mutable bool waiting_ = false;
    mutable std::vector<std::chrono::milliseconds> limits_;
};

// The stop's deadline runs from the moment the stop is asked for, not from its turn on the queue: a
// job already there (the start-up's recovery, held in its first read) starts its later store runs
// with no more than what is left of the stop.
TEST(CoreManager, AJobQueuedAheadOfTheStopTakesItsLaterStoreRunsFromTheStopsDeadline) {
    HelperInstallation installation;
    installation.scriptCore({});
    CoreManager::Settings settings;
    auto services = std::make_shared<StopLimitedProxyServices>(settings.stopDeadline);
    const plist::PlistDict switched{{"mode", "manual"}};
    services->set("gnome", true, switched);
    const plist::PlistDict record{{"before", plist::PlistDict{}}, {"applied", switched}, {"format", std::int64_t{2}}};
    files::writeAtomic(installation.journal(), plist::toBinary(plist::PlistDict{{"gnome", record}}), 0600);
    settings.systemRoot = installation.root();
    settings.proxyServices = services;
    settings.logSink = std::make_shared<syslog::CapturingLogSink>();
    settings.exitProcess = [](int status) { ADD_FAILURE() << "the daemon would have ended with " << status; };
    auto manager = CoreManager::create(
        codesign::Requirement::parse(HelperInstallation::requirementOf(installation.core())), settings);
    ASSERT_TRUE(services->waitForHeldRead(20s)) << "the recovery did not reach the store";

    std::promise<bool> shutDown;
    manager->shutdown([&](bool restored) { shutDown.set_value(restored); });
    services->release();
    auto done = shutDown.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(fs::exists(installation.journal()));
    // The held read, before the stop, and the write that puts the store back, after it.
    EXPECT_EQ(services->limits(), (std::vector<std::chrono::milliseconds>{1h, services->limits().back()}));
    EXPECT_LE(services->limits().back(), settings.timings.stopBudget()) << "the write had its whole limit";
    EXPECT_EQ(services->proxiesOf("gnome"), plist::PlistDict{});
}

INSTANTIATE_TEST_SUITE_P(BothTransports, HelperDaemon, ::testing::Values(Transport::xpc, Transport::legacy),
                         [](const auto& info) { return info.param == Transport::xpc ? "Xpc" : "Socket"; });

}  // namespace
}  // namespace velora::testing

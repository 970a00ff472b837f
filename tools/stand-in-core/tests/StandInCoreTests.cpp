#include "platform/process/Pipe.h"
#include "platform/process/PipeReader.h"
#include "platform/process/Process.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/NamespaceEntry.h"
#include "testsupport/NetworkLab.h"
#include "testsupport/https/DohResponder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace velora {
namespace {

using namespace std::chrono_literals;
using process::Process;
namespace fs = std::filesystem;

// The kernel completes a connect as soon as it fits the listen backlog, before the core accepts
// it, so this shows a listening port and not a served connection.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Allows 200 tries with 10 ms between them, about two seconds, for a child that is still starting.
bool eventuallyAccepts(int port) {
    for (int i = 0; i < 200; ++i) {
        if (accepts(port)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// One run of the stand-in core on a configuration with a "mixed" and a "direct" inbound.
class StandInCore : public ::testing::Test {
protected:
    // The configuration sits one level below `root`, so a test can put its script in either of the
    // two places the core looks. The "tun" inbound has no listen_port and so adds no listener.
    void SetUp() override {
        char pattern[] = "/tmp/sc.XXXXXX";
        root = ::mkdtemp(pattern);
        folder = root / "RUN";
        fs::create_directory(folder);
        mixedPort = testing::freeLoopbackPort();
        directPort = testing::freeLoopbackPort();
        nlohmann::json configuration = {
            {"inbounds",
             {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}},
              {{"type", "direct"}, {"tag", "node-dns"}, {"listen", "127.0.0.1"}, {"listen_port", directPort}},
              {{"type", "tun"}, {"tag", "tun-in"}}}},
            {"outbounds", nlohmann::json::array()}};
        std::ofstream(folder / "config.json") << configuration.dump();
    }
    // The child is ended and its end awaited before the reader and the folder go. `ended` is no
    // longer valid once waitForExit() has taken the status, hence the check.
    void TearDown() override {
        if (core && core->isRunning()) core->kill();
        if (ended.valid()) ended.wait_for(5s);
        reader.reset();
        fs::remove_all(root);
    }

    void script(const nlohmann::json& json, const fs::path& where) {
        std::ofstream(where / "stand-in.json") << json.dump();
    }

    // No arguments means the valid command line. A test may launch again after the first run has
    // ended: core, future and reader are replaced, while errorText keeps what earlier runs wrote.
    void launch(std::vector<std::string> arguments = {}) {
        if (arguments.empty()) arguments = {"run", "--disable-color", "-c", (folder / "config.json").string()};
        core = Process::make(STAND_IN_CORE_PATH, arguments);
        auto pipe = process::Pipe::make();
        core->setStandardError(std::move(pipe.writeEnd));
        reader.emplace(std::move(pipe.readEnd), [this](ByteView chunk) {
            std::lock_guard guard(lock);
            errorText.append(chunk.begin(), chunk.end());
        });
        // The handler shares ownership of the promise, so it stays alive even if it fires after
        // this function has returned.
        auto promise = std::make_shared<std::promise<int>>();
        ended = promise->get_future();
        // Set before launch(), so that a child that ends at once still finds its handler.
        core->setTerminationHandler([promise](Process& p) { promise->set_value(p.terminationStatus()); });
        core->launch();
    }

    // Gives -1 when the limit passes, and the future can then be waited on again. A status can be
    // taken once per launch, as get() leaves the future invalid.
    int waitForExit(std::chrono::milliseconds limit = 5s) {
        if (ended.wait_for(limit) != std::future_status::ready) return -1;
        return ended.get();
    }

    // Copies under the lock, because the reader's callback may be appending at the same moment.
    std::string stderrText() {
        std::lock_guard guard(lock);
        return errorText;
    }

    fs::path root, folder;
    int mixedPort = 0, directPort = 0;
    std::shared_ptr<Process> core;
    std::future<int> ended;
    std::mutex lock;
    std::string errorText;
    // Declared last and so destroyed first: its callback uses `lock` and `errorText`, which must
    // outlive it.
    std::optional<process::PipeReader> reader;
};

TEST_F(StandInCore, ListensOnEveryInboundPortAndEndsCleanlyOnTerminate) {
    launch();
    EXPECT_TRUE(eventuallyAccepts(mixedPort));
    EXPECT_TRUE(eventuallyAccepts(directPort));
    // Many probes in a row: connections are drained, so the listener never stops answering.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(accepts(mixedPort)) << i;
    // Without a forwarding script a tunnel inbound is only a line of the configuration.
    EXPECT_EQ(::if_nametoindex("utun7"), 0u);
    core->terminate();
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_FALSE(accepts(mixedPort));
}

TEST_F(StandInCore, WaitsBeforeListeningThenWritesItsScriptedLines) {
    script({{"listenDelayMs", 400}, {"stderr", {"first line", "DNS debug line"}}}, folder);
    launch();
    // Well inside the 400 ms delay, so a refusal here shows the wait and not a slow start.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(accepts(mixedPort));
    EXPECT_TRUE(eventuallyAccepts(mixedPort));
    // The lines are written after the ports open, so a successful connect may come before them;
    // this allows another second.
    for (int i = 0; i < 100 && stderrText().find("DNS debug line\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stderrText(), "first line\nDNS debug line\n");
}

TEST_F(StandInCore, ExitsWithTheScriptedStatusAfterTheScriptedTime) {
    script({{"exitAfterMs", 200}, {"exitStatus", 3}}, root);  // one level above the configuration
    auto launched = std::chrono::steady_clock::now();
    launch();
    // The port is open only for the 200 ms before the exit, which the 10 ms probes are frequent
    // enough to catch.
    EXPECT_TRUE(eventuallyAccepts(mixedPort));
    EXPECT_EQ(waitForExit(), 3);
    // The clock was read before launch, so the child's own 200 ms lie wholly within the measured
    // time.
    EXPECT_GE(std::chrono::steady_clock::now() - launched, 200ms);
}

TEST_F(StandInCore, NeverListensOrListensOnTheGivenPortsOnly) {
    // The process id file shows that the stand-in has taken over SIGTERM.
    script({{"listen", false}, {"pidFile", (root / "core.pid").string()}}, folder);
    launch();
    for (int i = 0; i < 500 && !fs::exists(root / "core.pid"); ++i) std::this_thread::sleep_for(10ms);
    // The file is written before the core reaches its listening step; the pause gives a wrong
    // listener time to appear.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(accepts(mixedPort));
    EXPECT_FALSE(accepts(directPort));
    core->terminate();
    EXPECT_EQ(waitForExit(), 0);

    // Overwrites the first script, so the second run listens again, but on one of its two inbound
    // ports.
    script({{"listenPorts", {directPort}}}, folder);
    launch();
    EXPECT_TRUE(eventuallyAccepts(directPort));
    EXPECT_FALSE(accepts(mixedPort));
}

TEST_F(StandInCore, IgnoresTerminateWhenToldSoButNotKill) {
    script({{"ignoreSIGTERM", true}, {"pidFile", (root / "core.pid").string()}}, folder);
    launch();
    ASSERT_TRUE(eventuallyAccepts(mixedPort));
    core->terminate();
    // Here -1 is the wanted result: still running half a second after SIGTERM. The same future
    // then reports the kill below.
    EXPECT_EQ(waitForExit(500ms), -1);
    EXPECT_TRUE(accepts(mixedPort));
    std::ifstream pidFile(root / "core.pid");
    int pid = 0;
    pidFile >> pid;
    EXPECT_EQ(pid, core->processIdentifier());
    core->kill();
    // For a child ended by a signal the status is the signal's number.
    EXPECT_EQ(waitForExit(), SIGKILL);
}

// A core slow to end: it ends only after its delay, and notes who sent each SIGTERM, one that comes
// while it takes its time among them, and that it took its time.
TEST_F(StandInCore, TakesItsTimeToEndAndNotesWhoSentEachTerminate) {
    const fs::path log = root / "signals.log";
    script({{"terminateDelayMs", 800}, {"signalLog", log.string()}}, folder);
    launch();
    ASSERT_TRUE(eventuallyAccepts(mixedPort));
    // Taken before the signal is sent, so the core's 800 ms delay cannot start earlier than this.
    const auto began = std::chrono::steady_clock::now();
    core->terminate();
    const auto text = [&log] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string first = "SIGTERM from " + std::to_string(::getpid()) + "\n";
    // The second must come after the first is taken, or the two would be one pending signal.
    for (int i = 0; i < 500 && text() != first; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(text(), first);
    // kill is built into the shell, so the sender is the shell itself and `echo $$` prints that
    // same process id.
    const auto other = testing::runProcess(
        {"/bin/sh", "-c", "kill -TERM " + std::to_string(core->processIdentifier()) + " && echo $$"});
    ASSERT_TRUE(other.succeeded()) << other.err;
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 800ms);
    // other.out already ends in a newline. With senders 100 and 200 the log reads "SIGTERM from
    // 100", "SIGTERM from 200", "ended", one to a line.
    EXPECT_EQ(text(), first + "SIGTERM from " + other.out + "ended\n");
}

TEST_F(StandInCore, RefusesAnotherCommandLineOrAnUnreadableConfiguration) {
    launch({"run", "-c", (folder / "config.json").string()});
    // Three arguments instead of four is a usage error, status 2; the two configuration failures
    // below give 1.
    EXPECT_EQ(waitForExit(), 2);
    launch({"run", "--disable-color", "-c", (folder / "missing.json").string()});
    EXPECT_EQ(waitForExit(), 1);
    std::ofstream(folder / "config.json") << "{not json";
    launch();
    EXPECT_EQ(waitForExit(), 1);
}

TEST_F(StandInCore, RefusesAForwardingScriptWithoutASource) {
    script({{"forward", nlohmann::json::object()}}, folder);
    launch();
    EXPECT_EQ(waitForExit(), 1);
    for (int i = 0; i < 200 && stderrText().find("FATAL") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(stderrText().find("FATAL"), std::string::npos);
}

TEST_F(StandInCore, FailsWhenAPortIsTaken) {
    // This process holds the port in the listening state, which SO_REUSEADDR on the core's socket
    // does not override.
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(directPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 4), 0);
    // The reason is written to a file only when a pid file is set; its name is that path with the
    // extension changed, core.pid to core.stderr.
    script({{"pidFile", (root / "core.pid").string()}}, folder);
    launch();
    EXPECT_EQ(waitForExit(), 1);
    // The reason is also beside the pid file, for a reader that does not see the standard error.
    std::stringstream beside;
    beside << std::ifstream(root / "core.stderr").rdbuf();
    EXPECT_EQ(beside.str(), "FATAL listen tcp 127.0.0.1:" + std::to_string(directPort) + ": Address already in use\n");
    ::close(taken);
    // The exit may be seen before the pipe has been read to its end.
    for (int i = 0; i < 200 && stderrText().find(std::to_string(directPort)) == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(stderrText().find(std::to_string(directPort)), std::string::npos);
}

// In the network lab's client namespace, forwarding from the client's address as a core in TUN
// mode: the stand-in must set the machine up as a real core does, so that the lab sees what a
// real core would let leak.
class StandInCoreInLab : public StandInCore {
protected:
    // The namespace is entered before the base set-up, so that the ports are chosen and the core
    // is started inside it. The script comes last because it needs the folder. After a skip
    // TearDown() still runs, with no core and no valid future.
    void SetUp() override {
        if (!lab.usable()) GTEST_SKIP() << lab.whyNot();
        inside.emplace(lab.client());
        StandInCore::SetUp();
        script({{"forward", {{"source", "10.77.0.2"}, {"nameServers", {testing::NetworkLab::resolver}}}}}, folder);
    }

    // The device's flags, as `ip link` shows them; none when there is no such device.
    static std::optional<short> deviceFlags(const char* name) {
        // Any socket will do as a handle for the interface query; nothing is sent through it.
        UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        if (::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) return std::nullopt;
        return request.ifr_flags;
    }

    // A socket bound in the lab's internet namespace.
    UniqueFd boundOutside(int type, const char* address, int port) const {
        // A socket stays in the namespace it was created in, so the descriptor keeps working
        // outside after `there` has gone. A failed bind or listen gives an empty descriptor, which
        // the caller must check.
        testing::NamespaceEntry there(lab.internet());
        UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &local.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
        if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) return {};
        return fd;
    }

    testing::NetworkLab lab;
    // Declared after `lab` and so destroyed before it: the namespace is left before the lab is
    // taken down.
    std::optional<testing::NamespaceEntry> inside;
};

TEST_F(StandInCoreInLab, ItsTunnelDeviceHasCarrierAndGoesWithTheProcessEvenWhenKilled) {
    launch();
    ASSERT_TRUE(eventuallyAccepts(mixedPort)) << stderrText();  // the device is set up before
    const auto flags = deviceFlags(testing::NetworkLab::tunnel);
    ASSERT_TRUE(flags);
    EXPECT_TRUE(*flags & IFF_UP);
    EXPECT_TRUE(*flags & IFF_RUNNING) << "no carrier: resolved would ignore the link";

    // SIGKILL lets no destructor run, so the device can only vanish because its descriptor closed
    // with the process.
    core->kill();
    EXPECT_EQ(waitForExit(), SIGKILL);
    EXPECT_FALSE(deviceFlags(testing::NetworkLab::tunnel)) << "the device outlived the core";
}

TEST_F(StandInCoreInLab, LooksNamesUpPastItsOwnTunnel) {
    UniqueFd resolver = boundOutside(SOCK_DGRAM, testing::NetworkLab::resolver, 53);
    // Port 0 lets the kernel choose; getsockname() below finds the number to put into the request.
    UniqueFd page = boundOutside(SOCK_STREAM, testing::NetworkLab::pageHost, 0);
    ASSERT_TRUE(resolver && page);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(page.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    launch();
    ASSERT_TRUE(eventuallyAccepts(mixedPort)) << stderrText();

    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<uint16_t>(mixedPort));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
    const std::string request = "CONNECT page.lab.test:" + std::to_string(ntohs(bound.sin_port)) + " HTTP/1.1\r\n\r\n";
    // This one thread plays client, resolver and page in turn. Waiting for the proxy's status here
    // would block, since the lookup it depends on is answered further down.
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    // With the tunnel's routes in place, only a marked query reaches the resolver outside it.
    pollfd asked{resolver.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&asked, 1, 10'000), 1) << "the lookup went into the tunnel";
    std::string query(512, '\0');
    sockaddr_in asker{};
    socklen_t askerLength = sizeof asker;
    const ssize_t got =
        ::recvfrom(resolver.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&asker), &askerLength);
    ASSERT_GT(got, 0);
    // Cut to the bytes received, so that the responder does not parse the padding as part of the
    // query.
    query.resize(static_cast<std::size_t>(got));
    char from[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &asker.sin_addr, from, sizeof from);
    // The query must leave from the script's "source", as the dialled connections do.
    EXPECT_STREQ(from, "10.77.0.2");
    std::string name;
    const std::string reply = testing::DohResponder::answer(query, testing::DohResponder::Behaviour::answer,
                                                            {{"page.lab.test", testing::NetworkLab::pageHost}}, &name);
    EXPECT_EQ(name, "page.lab.test/A");
    ::sendto(resolver.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&asker), askerLength);

    // The name's address is dialled and the tunnel opens.
    pollfd dialled{page.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&dialled, 1, 10'000), 1) << stderrText();
    UniqueFd accepted(::accept4(page.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted);
    pollfd answered{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 10'000), 1);
    // Exactly the 12 characters of "HTTP/1.1 200" with no terminator, so the comparison gives the
    // length itself.
    char status[12] = {};
    EXPECT_EQ(::recv(client.get(), status, sizeof status, 0), static_cast<ssize_t>(sizeof status));
    EXPECT_EQ(std::string(status, sizeof status), "HTTP/1.1 200");
}

}  // namespace
}  // namespace velora

#include "platform/process/Pipe.h"
#include "platform/process/PipeReader.h"
#include "platform/process/Process.h"
#include "testsupport/LoopbackPort.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
    void TearDown() override {
        if (core && core->isRunning()) core->kill();
        if (ended.valid()) ended.wait_for(5s);
        reader.reset();
        fs::remove_all(root);
    }

    void script(const nlohmann::json& json, const fs::path& where) {
        std::ofstream(where / "stand-in.json") << json.dump();
    }

    void launch(std::vector<std::string> arguments = {}) {
        if (arguments.empty()) arguments = {"run", "--disable-color", "-c", (folder / "config.json").string()};
        core = Process::make(STAND_IN_CORE_PATH, arguments);
        auto pipe = process::Pipe::make();
        core->setStandardError(std::move(pipe.writeEnd));
        reader.emplace(std::move(pipe.readEnd), [this](ByteView chunk) {
            std::lock_guard guard(lock);
            errorText.append(chunk.begin(), chunk.end());
        });
        auto promise = std::make_shared<std::promise<int>>();
        ended = promise->get_future();
        core->setTerminationHandler([promise](Process& p) { promise->set_value(p.terminationStatus()); });
        core->launch();
    }

    int waitForExit(std::chrono::milliseconds limit = 5s) {
        if (ended.wait_for(limit) != std::future_status::ready) return -1;
        return ended.get();
    }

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
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(accepts(mixedPort));
    EXPECT_TRUE(eventuallyAccepts(mixedPort));
    for (int i = 0; i < 100 && stderrText().find("DNS debug line\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stderrText(), "first line\nDNS debug line\n");
}

TEST_F(StandInCore, ExitsWithTheScriptedStatusAfterTheScriptedTime) {
    script({{"exitAfterMs", 200}, {"exitStatus", 3}}, root);  // one level above the configuration
    auto launched = std::chrono::steady_clock::now();
    launch();
    EXPECT_TRUE(eventuallyAccepts(mixedPort));
    EXPECT_EQ(waitForExit(), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - launched, 200ms);
}

TEST_F(StandInCore, NeverListensOrListensOnTheGivenPortsOnly) {
    // The process id file shows that the stand-in has taken over SIGTERM.
    script({{"listen", false}, {"pidFile", (root / "core.pid").string()}}, folder);
    launch();
    for (int i = 0; i < 500 && !fs::exists(root / "core.pid"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(accepts(mixedPort));
    EXPECT_FALSE(accepts(directPort));
    core->terminate();
    EXPECT_EQ(waitForExit(), 0);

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
    EXPECT_EQ(waitForExit(500ms), -1);
    EXPECT_TRUE(accepts(mixedPort));
    std::ifstream pidFile(root / "core.pid");
    int pid = 0;
    pidFile >> pid;
    EXPECT_EQ(pid, core->processIdentifier());
    core->kill();
    EXPECT_EQ(waitForExit(), SIGKILL);
}

TEST_F(StandInCore, RefusesAnotherCommandLineOrAnUnreadableConfiguration) {
    launch({"run", "-c", (folder / "config.json").string()});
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
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(directPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 4), 0);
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

}  // namespace
}  // namespace velora

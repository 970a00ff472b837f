// What other local users' messages on the system bus cost the helper's watch on resolved, in a
// process of its own (resolved-watch-probe) on a private system bus with a stand-in resolved:
// - one 30 MiB signal of type "aay" and three 16 MiB ones of type "as", from uid 65534 (the most
//   elements their bytes hold): the watch's resident memory before, its peak and after, and the
//   CPU time it spent;
// - a flood of small forged announcements from 4 senders (VELORA_FLOOD_SECONDS, default 60): how
//   soon each genuine change of resolved's servers is read (one a second), and the watch's CPU.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/UniqueFd.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempRoot.h"
#include "testsupport/bus/FakeResolved.h"

extern char** environ;

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Footprint {
    double residentMiB = 0;
    double peakMiB = 0;
    double cpuSeconds = 0;
};

Footprint footprint(pid_t pid) {
    Footprint result;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) result.residentMiB = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) result.peakMiB = std::stod(line.substr(6)) / 1024;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // Fields 14 and 15 of the file, user and system time, are the 12th and 13th after the name.
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::stol(field);
    result.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return result;
}

// The watch in a process of its own, its printed lines read here.
class Probe {
public:
    explicit Probe(const std::filesystem::path& root) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        out_ = UniqueFd(ends[0]);
        UniqueFd write(ends[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, write.get(), 1);
        const std::string path = RESOLVED_WATCH_PROBE_PATH;
        const std::string rootText = root.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(rootText.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start the probe");
        if (!waitFor("ready", 10s)) throw std::runtime_error("the probe did not connect");
    }
    ~Probe() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    pid_t pid() const { return pid_; }

    // Reads lines until one holds `text`; false at the bound.
    bool waitFor(const std::string& text, std::chrono::milliseconds bound) {
        const auto end = Clock::now() + bound;
        for (;;) {
            for (auto newline = buffer_.find('\n'); newline != std::string::npos; newline = buffer_.find('\n')) {
                const std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                if (line.find(text) != std::string::npos) return true;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            pollfd readable{out_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
            char chunk[4096];
            const ssize_t got = ::read(out_.get(), chunk, sizeof chunk);
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t pid_ = -1;
    UniqueFd out_;
    std::string buffer_;
};

struct Lab {
    TempRoot root;
    std::unique_ptr<PrivateBus> bus = systemBusBelow(root.path());
    FakeResolved resolved{*bus};
    Probe probe{root.path()};
    int changes = 0;

    // A genuine change of resolved's servers, and the time until the watch has read it.
    std::chrono::duration<double, std::milli> genuineChange() {
        ++changes;
        const std::string server = "10.88." + std::to_string(changes / 250) + "." + std::to_string(changes % 250 + 1);
        const auto begun = Clock::now();
        resolved.setLinkDNS(3, {"2:" + server});
        if (!probe.waitFor(" " + server, 30s)) throw std::runtime_error("a genuine change was not read");
        return Clock::now() - begun;
    }

    ProcessResult send(const std::vector<std::string>& what) {
        std::vector<std::string> argv = {BUS_SIGNAL_SENDER_PATH, bus->address(), "65534", "*"};
        argv.insert(argv.end(), what.begin(), what.end());
        return runProcess(argv, {.timeout = 300s});
    }
};

void HugeSignalsFromAnotherUser(benchmark::State& state) {
    const bool arrays = state.range(0) == 0;
    for (auto _ : state) {
        Lab lab;
        lab.genuineChange();
        const auto before = footprint(lab.probe.pid());
        std::ofstream("/proc/" + std::to_string(lab.probe.pid()) + "/clear_refs") << "5";
        const auto sent = arrays ? lab.send({"big", "aay", std::to_string(30 << 20), "1"})
                                 : lab.send({"big", "as", std::to_string(16 << 20), "3"});
        if (!sent.succeeded()) state.SkipWithError(("the sender failed: " + sent.err).c_str());
        // Read after everything the sender sent.
        lab.genuineChange();
        const auto after = footprint(lab.probe.pid());
        state.counters["resident_before_MiB"] = before.residentMiB;
        state.counters["peak_rise_MiB"] = after.peakMiB - before.residentMiB;
        state.counters["after_rise_MiB"] = after.residentMiB - before.residentMiB;
        state.counters["cpu_s"] = after.cpuSeconds - before.cpuSeconds;
    }
    state.SetLabel(arrays ? "one 30 MiB aay" : "three 16 MiB as");
}
BENCHMARK(HugeSignalsFromAnotherUser)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void FloodFromFourUsers(benchmark::State& state) {
    const char* configured = std::getenv("VELORA_FLOOD_SECONDS");
    const int seconds = configured ? std::atoi(configured) : 60;
    for (auto _ : state) {
        Lab lab;
        lab.genuineChange();
        const auto before = footprint(lab.probe.pid());
        const auto begun = Clock::now();
        std::vector<std::future<ProcessResult>> senders;
        for (int i = 0; i < 4; ++i)
            senders.push_back(std::async(std::launch::async, [&] {
                return lab.send({"flood", std::to_string(seconds)});
            }));
        std::vector<double> waits;
        while (Clock::now() - begun < std::chrono::seconds(seconds) - 1s) {
            waits.push_back(lab.genuineChange().count());
            std::this_thread::sleep_until(begun + std::chrono::seconds(waits.size()));
        }
        const auto after = footprint(lab.probe.pid());
        const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
        for (auto& sender : senders)
            if (const auto result = sender.get(); !result.succeeded())
                state.SkipWithError(("a sender failed: " + result.err).c_str());
        std::ranges::sort(waits);
        state.counters["changes"] = static_cast<double>(waits.size());
        state.counters["read_median_ms"] = waits.empty() ? 0 : waits[waits.size() / 2];
        state.counters["read_max_ms"] = waits.empty() ? 0 : waits.back();
        state.counters["cpu_share_of_a_core"] = (after.cpuSeconds - before.cpuSeconds) / elapsed;
        state.counters["resident_after_MiB"] = after.residentMiB;
    }
}
BENCHMARK(FloodFromFourUsers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velora::testing

BENCHMARK_MAIN();

/*
 * Checks the probe's rounds, pauses, curl arguments and credentials file without starting curl.
 * RecordingRunner takes the place of the process and returns scripted codes, while ProbeRun spawns
 * the check on a ManualExecutor and stores its result or error and its end time. Time moves only
 * when a test advances the executor, so the expected durations are exact. The summary texts are
 * compared in a child process that has its own language setting.
 */
#include "VeloraClient/connection/HTTPSProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/CancellationError.h"
#include "runtime/CurrentTask.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A type of its own, so that ProbeRun can tell the scripted failure from a cancellation.
struct RunnerFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Answers each request with the next scripted code after a scripted virtual delay; records the
// calls and, for credentials, what the file held while the probe ran.
struct RecordingRunner {
    std::vector<std::int32_t> codes;
    std::vector<Duration> delays;  // per call; 0 when missing
    // Zero-based index of the call that throws; -1 matches no call.
    int throwAtCall = -1;
    std::vector<Strings> calls;
    std::vector<std::string> paths;
    std::string credentialsSeen;
    unsigned credentialsMode = 0;
    unsigned folderMode = 0;

    // The returned callable keeps a pointer to this object, so the recorder must outlive the probe
    // that uses it.
    HTTPSProbe::Runner runner() {
        return [this](std::string path, Strings arguments) -> Task<std::int32_t> {
            // Taken before the call is recorded and before any suspension, so each of the
            // overlapping requests keeps its own place in codes and delays.
            int index = static_cast<int>(calls.size());
            paths.push_back(path);
            calls.push_back(arguments);
            // The bound i + 1 < size() guarantees that an argument follows --config, and it also
            // holds for an empty list.
            for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
                if (arguments[i] != "--config") continue;
                // Read before the first suspension, while the file still exists; the probe removes
                // it when it ends.
                std::ifstream file(arguments[i + 1]);
                std::getline(file, credentialsSeen);
                struct stat info {};
                ::stat(arguments[i + 1].c_str(), &info);
                // The mask keeps the nine permission bits and drops the file type.
                credentialsMode = info.st_mode & 0777;
                ::stat(std::filesystem::path(arguments[i + 1]).parent_path().c_str(), &info);
                folderMode = info.st_mode & 0777;
            }
            if (index < static_cast<int>(delays.size())) co_await sleepFor(delays[index]);
            if (index == throwAtCall) throw RunnerFailed("cannot start");
            // Calls beyond the script get 7, so a RecordingRunner without codes fails each
            // request.
            co_return index < static_cast<int>(codes.size()) ? codes[index] : 7;
        };
    }
};

// One check and what became of it. The spawned task writes to these members through this, so the
// object must stay alive and in place until the task has ended.
struct ProbeRun {
    ManualExecutor executor;
    std::optional<HTTPSProbe::Result> result;
    std::string error;
    std::vector<std::int64_t> progress;
    Duration endedAt{};
    TaskHandle handle;

    void start(RecordingRunner& runner, std::optional<HTTPSProbe::Proxy> proxy, double delay = 0.3) {
        handle = spawn(executor, [this, &runner, proxy, delay]() -> Task<void> {
            try {
                auto check = HTTPSProbe::check(proxy, delay, runner.runner(),
                                               [this](std::int64_t round) { progress.push_back(round); });
                result = co_await std::move(check);
            } catch (const RunnerFailed& failure) {
                error = failure.what();
            } catch (const CancellationError&) {
                error = "cancelled";
            }
            // Reached after a result and after either caught error, so the end time is set on all
            // three paths.
            endedAt = executor.uptime();
        });
    }
    void run(RecordingRunner& runner, std::optional<HTTPSProbe::Proxy> proxy, double delay = 0.3) {
        start(runner, proxy, delay);
        // Far more virtual time than three rounds and two pauses of 0.3 s need, so the check has
        // ended when this returns.
        executor.advance(60s);
    }
};

TEST(HTTPSProbe, SuccessInTheFirstRound) {
    RecordingRunner runner{.codes = {7, 0, 28}};
    ProbeRun probe;
    probe.run(runner, std::nullopt);
    // A single 0 makes the round a success, and the failed codes beside it are still reported.
    EXPECT_EQ(probe.result, (HTTPSProbe::Result{true, 1, {7, 0, 28}}));
    EXPECT_EQ(probe.progress, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(probe.endedAt, 0ms);
    for (const auto& path : runner.paths) EXPECT_EQ(path, "/usr/bin/curl");
}

TEST(HTTPSProbe, CodesComeInTheOrderTheRequestsFinish) {
    RecordingRunner runner{.codes = {6, 7, 0}, .delays = {30ms, 10ms, 20ms}};
    ProbeRun probe;
    probe.run(runner, std::nullopt);
    // The calls finish at 30, 10 and 20 ms, which puts their codes in the order 7, 0, 6. The probe
    // waits for the last one although the 0 already came at 20 ms.
    EXPECT_EQ(probe.result, (HTTPSProbe::Result{true, 1, {7, 0, 6}}));
    EXPECT_EQ(probe.endedAt, 30ms) << "the three requests run at the same time";
}

TEST(HTTPSProbe, SuccessInTheSecondRoundAfterOnePause) {
    RecordingRunner runner{.codes = {7, 7, 7, 28, 0, 28}};
    ProbeRun probe;
    probe.run(runner, std::nullopt);
    EXPECT_EQ(probe.result, (HTTPSProbe::Result{true, 2, {7, 7, 7, 28, 0, 28}}));
    EXPECT_EQ(probe.progress, (std::vector<std::int64_t>{1, 2}));
    // The scripted requests take no virtual time here, so the 300 ms are the one default pause.
    EXPECT_EQ(probe.endedAt, 300ms);
}

TEST(HTTPSProbe, FailureAfterThreeRoundsAndTwoPauses) {
    RecordingRunner runner;
    ProbeRun probe;
    probe.run(runner, std::nullopt);
    EXPECT_EQ(probe.result, (HTTPSProbe::Result{false, 3, std::vector<std::int32_t>(9, 7)}));
    EXPECT_EQ(probe.progress, (std::vector<std::int64_t>{1, 2, 3}));
    // Three rounds have two pauses of 300 ms between them; none follows the last round.
    EXPECT_EQ(probe.endedAt, 600ms);
}

TEST(HTTPSProbe, NoPauseForANegativeOrNonNumberDelay) {
    for (double delay : {-1.0, std::nan(""), 0.0}) {
        // With no codes scripted all three rounds fail, so any pause taken between them would show
        // in endedAt.
        RecordingRunner runner;
        ProbeRun probe;
        probe.run(runner, std::nullopt, delay);
        ASSERT_TRUE(probe.result.has_value());
        EXPECT_EQ(probe.endedAt, 0ms) << delay;
    }
}

TEST(HTTPSProbe, ARunnerErrorEndsTheProbe) {
    // The second request of the first round throws, and its error comes out of check() in place of
    // a result.
    RecordingRunner runner{.throwAtCall = 1};
    ProbeRun probe;
    probe.run(runner, std::nullopt);
    EXPECT_EQ(probe.error, "cannot start");
    EXPECT_FALSE(probe.result.has_value());
}

TEST(HTTPSProbe, CancellationDuringAPause) {
    RecordingRunner runner;
    ProbeRun probe;
    probe.start(runner, std::nullopt);
    // The first round ends at 0 ms and the pause would last until 300 ms, so at 100 ms the probe
    // is suspended in it.
    probe.executor.advance(100ms);
    probe.handle.cancel();
    // Long enough for the rest of the pause and another round; the three recorded calls show that
    // none was started.
    probe.executor.advance(1s);
    EXPECT_EQ(probe.error, "cancelled");
    EXPECT_EQ(runner.calls.size(), 3u);
}

TEST(HTTPSProbe, ArgumentListsDirectAndThroughTheProxy) {
    RecordingRunner direct{.codes = {0, 0, 0}};
    ProbeRun first;
    first.run(direct, std::nullopt);
    ASSERT_EQ(direct.calls.size(), 3u);
    Strings expectedDirect{"--http1.1", "--silent",   "--fail", "--connect-timeout",
                           "3",         "--max-time", "6",      "--proxy",
                           "",          "--noproxy",  "*",      "https://connectivitycheck.gstatic.com/generate_204",
                           "--output",  "/dev/null"};
    EXPECT_EQ(direct.calls[0], expectedDirect);
    // Index 11 holds the URL, after eleven options and values.
    EXPECT_EQ(direct.calls[1][11], "https://www.cloudflare.com/cdn-cgi/trace");
    EXPECT_EQ(direct.calls[2][11], "https://captive.apple.com/hotspot-detect.html");

    RecordingRunner proxied{.codes = {0, 0, 0}};
    ProbeRun second;
    second.run(proxied, HTTPSProbe::Proxy{20000, std::nullopt});
    // Without a token the list has 14 entries, as in the direct case, and no --config pair.
    Strings expectedProxied{"--http1.1",
                            "--silent",
                            "--fail",
                            "--connect-timeout",
                            "3",
                            "--max-time",
                            "6",
                            "--noproxy",
                            "",
                            "--proxy",
                            "http://127.0.0.1:20000",
                            "https://connectivitycheck.gstatic.com/generate_204",
                            "--output",
                            "/dev/null"};
    EXPECT_EQ(proxied.calls[0], expectedProxied);
}

TEST(HTTPSProbe, TheTokenTravelsInAPrivateFileThatIsRemovedAfterwards) {
    for (bool fails : {false, true}) {
        // The quote and the backslash test the escaping: in the config file each must have a
        // backslash in front of it.
        const std::string token = "9F1C\"x\\y";
        // Call 2 is the third request, so on the failing pass call 0 has already recorded the
        // credentials, and the cleanup is checked on the error path too.
        RecordingRunner runner{.codes = {0, 0, 0}, .throwAtCall = fails ? 2 : -1};
        ProbeRun probe;
        probe.run(runner, HTTPSProbe::Proxy{20000, token});
        ASSERT_EQ(runner.calls.size(), 3u);
        const Strings& list = runner.calls[0];
        // The 14 arguments of a proxied call without a token, plus --config and its path at index
        // 12, which moves the URL from 11 to 13.
        ASSERT_EQ(list.size(), 16u);
        EXPECT_EQ(list[10], "http://127.0.0.1:20000");
        EXPECT_EQ(list[11], "--config");
        EXPECT_EQ(list[13], "https://connectivitycheck.gstatic.com/generate_204");
        EXPECT_EQ(list[14], "--output");
        EXPECT_EQ(list[15], "/dev/null");
        // Arguments of a running process can be read from process listings, so the token must not
        // appear in any of them.
        for (const auto& argument : list) EXPECT_EQ(argument.find("9F1C"), std::string::npos) << argument;
        EXPECT_EQ(runner.credentialsSeen, "proxy-user = \"tesmora:9F1C\\\"x\\\\y\"");
        EXPECT_EQ(runner.credentialsMode, 0600u);
        EXPECT_EQ(runner.folderMode, 0700u);
        EXPECT_FALSE(std::filesystem::exists(list[12]));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(list[12]).parent_path()));
    }
    // An empty token still counts as a token.
    RecordingRunner empty{.codes = {0, 0, 0}};
    ProbeRun probe;
    probe.run(empty, HTTPSProbe::Proxy{20000, std::string()});
    EXPECT_EQ(empty.calls[0].size(), 16u);
    EXPECT_EQ(empty.credentialsSeen, "proxy-user = \"tesmora:\"");
}

std::string summaryOf(const std::vector<std::int32_t>& codes) {
    HTTPSProbe::Result result{false, 3, codes};
    return result.summary();
}

// Compares the rows in a child process, so that changing LANGUAGE does not reach other tests in
// this one. The child exits with the number of mismatches, and only 0 passes.
void expectSummaries(const char* language, const std::vector<std::pair<std::vector<std::int32_t>, std::string>>& rows) {
    // In this style GoogleTest runs the test binary anew for the child instead of only forking, so
    // no language state from earlier tests is carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", language, 1);
            int failures = 0;
            for (const auto& [codes, text] : rows) {
                std::string summary = summaryOf(codes);
                if (summary != text) {
                    fprintf(stderr, "got \"%s\" want \"%s\"\n", summary.c_str(), text.c_str());
                    ++failures;
                }
            }
            std::exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// Duplicate codes collapse and the rest are sorted by number: {28, 7, 28, 6} is described as 6, 7,
// 28. Only codes are merged, not texts, so 52 and 56 give the same phrase twice. Codes without a
// phrase of their own show their number, and -1 sorts before 127.
TEST(HTTPSProbeSummary, DistinctCodesInAscendingOrder) {
    expectSummaries("zh_CN",
                    {
                        {{28, 7, 28, 6}, "域名解析失败、连接被拒绝或不可达、连接超时"},
                        {{}, ""},
                        {{0}, "网络请求失败（0）"},
                        {{56, 52, 16, 22, 35, 60},
                         "HTTP/2 传输异常、检测站返回错误、TLS 握手失败、连接被中断、连接被中断、证书验证失败"},
                        {{127, -1}, "网络请求失败（-1）、网络请求失败（127）"},
                    });
}

}  // namespace
}  // namespace velora

/*
 * Tests the pkexec prefix as a plain vector operation, then runs real children when the tests
 * themselves run as root. The fixture drives the coroutine on its own executor until a status or a
 * launch error is stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "platform/elevate/Elevation.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"

namespace velora::elevate {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ElevationCommand, PkexecOnlyWhenNotRoot) {
    const std::vector<std::string> argv{"/bin/sh", "/app/Contents/Resources/install-service.sh", "install",
                                        "/Apps/It's \"a\" \\ new\nline.app", "501"};
    EXPECT_EQ(command(argv, true), argv);
    std::vector<std::string> elevated = command(argv, false);
    ASSERT_EQ(elevated.size(), argv.size() + 1);
    EXPECT_EQ(elevated.front(), "/usr/bin/pkexec");
    EXPECT_TRUE(std::equal(argv.begin(), argv.end(), elevated.begin() + 1));
}

class RunElevatedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without root the command would go through pkexec and wait for consent.
        if (::geteuid() != 0) GTEST_SKIP() << "runs the command directly only as root";
    }
    // Runs to the end on real time.
    std::optional<std::int32_t> run(std::vector<std::string> argv, std::chrono::milliseconds deadline) {
        std::optional<std::int32_t> status;
        spawn(executor, [&]() -> Task<void> {
            try {
                status = co_await runElevated(argv, deadline);
            } catch (const std::system_error& error) {
                launchError = error.code().value();
            }
        });
        // This 20 s limit is shorter than the 60 s deadlines below, so of the deadlines used here
        // only the 200 ms one can pass first.
        executor.runUntil([&] { return status || launchError; }, 20s);
        return status;
    }

    ManualExecutor executor;
    std::optional<int> launchError;
};

TEST_F(RunElevatedTest, ReturnsTheExitStatusAndKeepsArgumentsIntact) {
    const std::string odd = "It's \"a\" \\ $HOME `x` \nline";
    // The word sh fills $0, so the two odd values arrive as $1 and $2; equal values give 7,
    // unequal ones fall through to exit 1.
    EXPECT_EQ(run({"/bin/sh", "-c", "[ \"$1\" = \"$2\" ] && exit 7; exit 1", "sh", odd, odd}, 60s), 7);
    EXPECT_EQ(run({"/bin/sh", "-c", "exit 0"}, 60s), 0);
}

TEST_F(RunElevatedTest, AProgramThatCannotStartIsALaunchError) {
    // The exception leaves status empty, and launchError ends the wait.
    EXPECT_EQ(run({"/nonexistent/program"}, 60s), std::nullopt);
    EXPECT_EQ(launchError, ENOENT);
}

TEST_F(RunElevatedTest, TheDeadlineKillsTheChild) {
    // The sleep outlasts the deadline by far, so the result is the number of SIGKILL, 9, not an
    // exit status.
    EXPECT_EQ(run({"/bin/sleep", "600"}, 200ms), 9);
}

}  // namespace
}  // namespace velora::elevate

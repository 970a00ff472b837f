/*
 * Runs real programs through runProcess and runCapture and checks the status, output and timing
 * that come back. Each test makes its own ManualExecutor, and except in the cancellation test
 * awaitTask drives the task on it to its result. A status is the exit code, or the signal number
 * if a signal ended the child, so 9 stands for a kill at a deadline or an output cap. A program
 * that cannot be started gives a std::system_error instead of a status.
 */
#include "platform/process/RunProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process/MemoryInput.h"
#include "platform/process/Process.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskGroup.h"
#include "runtime/UniqueFd.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/StuckFileSystem.h"
#include "testsupport/TempRoot.h"

namespace velora::process {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;

Task<std::int32_t> runShell(std::string script, std::chrono::milliseconds deadline = 20s) {
    return runProcess("/bin/sh", {"-c", std::move(script)}, deadline);
}

TEST(RunProcess, GivesTheExitCodeOrTheSignalNumber) {
    ManualExecutor executor;
    EXPECT_EQ(awaitTask(executor, runShell("exit 3")), 3);
    EXPECT_EQ(awaitTask(executor, runShell("exit 0")), 0);
    // The shell expands $$ to its own process id, so it signals itself and the result is 15, the
    // number of SIGTERM.
    EXPECT_EQ(awaitTask(executor, runShell("kill -TERM $$")), 15);
}

TEST(RunProcess, AProgramThatCannotStartThrowsTheStartError) {
    ManualExecutor executor;
    try {
        awaitTask(executor, runProcess("/nonexistent/program", {}, 5s));
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST(RunProcess, OutputGoesNowhereSoAFloodCannotBlock) {
    ManualExecutor executor;
    // The 20,000,000 bytes are far more than a pipe holds. If output went to a pipe that nobody
    // read, head would block until the deadline and the status would be 9, not 4.
    EXPECT_EQ(awaitTask(executor, runShell("head -c 20000000 /dev/zero; exit 4")), 4);
}

TEST(RunProcess, AChildPastItsDeadlineIsKilled) {
    ManualExecutor executor;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(awaitTask(executor, runProcess("/bin/sleep", {"60"}, 100ms)), 9);
    // The bound lies well below the 60 seconds that sleep asks for, so only an early end passes,
    // yet it leaves a slow machine ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(RunProcess, ConcurrentRunsEachGetTheirOwnStatus) {
    ManualExecutor executor;
    auto statuses = awaitTask(
        executor, withTaskGroup<std::pair<int, std::int32_t>>([](auto& group) -> Task<std::vector<std::int32_t>> {
            for (int index = 0; index < 50; ++index) {
                // The index is captured by value because the loop variable moves on while the task
                // may still be running.
                group.add([index]() -> Task<std::pair<int, std::int32_t>> {
                    co_return std::pair{index, co_await runShell("exit " + std::to_string(index))};
                });
            }
            // Results are taken as they come, so each carries its index. The -1 is no status a
            // script here exits with, so a run that never reported shows up in the comparison.
            std::vector<std::int32_t> byIndex(50, -1);
            while (auto next = co_await group.next()) byIndex[next->first] = next->second;
            co_return byIndex;
        }));
    for (int index = 0; index < 50; ++index) EXPECT_EQ(statuses[index], index);
}

TEST(RunProcess, ACancelledCallerStillGetsTheStatus) {
    ManualExecutor executor;
    bool done = false;
    std::int32_t status = -1;
    auto handle = spawn(executor, [&]() -> Task<void> {
        status = co_await runShell("sleep 0.2; exit 6");
        done = true;
    });
    // Lets the task get under way before the cancel, so that the request meets a run already
    // begun.
    executor.runUntilIdle();
    handle.cancel();
    // The flag is set after the status, so the status is final once this holds. Had the cancel
    // thrown out of the co_await, the flag would stay false and the wait would fail.
    ASSERT_TRUE(executor.runUntil([&] { return done; }, 20s));
    EXPECT_EQ(status, 6);
}

TEST(RunCapture, ReadsTheOutputWhileTheChildRuns) {
    ManualExecutor executor;
    auto run =
        awaitTask(executor, runCapture("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 2"}, 20s, 65536));
    EXPECT_EQ(run.status, 2);
    // The word "two" went to standard error, so its absence shows that only standard output is
    // captured.
    EXPECT_EQ(toString(run.output), "one\nthree\n");
    EXPECT_FALSE(run.overflowed);
}

// Puts a file that holds `text` at this process's standard input while it lives; a standard input
// that was closed is closed again.
class StandardInputHolding {
public:
    // The saved copy takes a descriptor of 3 or higher and is closed on exec, so children do not
    // inherit it. If standard input is closed, the copy fails and saved_ stays empty, which tells
    // the destructor to close instead of restore.
    explicit StandardInputHolding(const std::string& text) : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) {
        // Above the standard streams, so that it is never placed on itself.
        const UniqueFd input(::fcntl(memoryInput(toBytes(text)).get(), F_DUPFD_CLOEXEC, 3));
        // dup2 clears close-on-exec on its target, which lets a child inherit the file. With equal
        // descriptors it would do nothing and leave that flag set.
        placed_ = input && ::dup2(input.get(), STDIN_FILENO) == STDIN_FILENO;
    }
    ~StandardInputHolding() {
        if (saved_)
            ::dup2(saved_.get(), STDIN_FILENO);
        else
            ::close(STDIN_FILENO);
    }
    StandardInputHolding(const StandardInputHolding&) = delete;
    StandardInputHolding& operator=(const StandardInputHolding&) = delete;

    // Check this before starting a child, which would otherwise read whatever standard input held
    // before.
    bool placed() const { return placed_; }

private:
    UniqueFd saved_;
    bool placed_ = false;
};

// The program reads what this process's standard input holds.
TEST(RunCapture, TheChildReadsThisProcesssStandardInput) {
    StandardInputHolding input("first line\nsecond line\n");
    ASSERT_TRUE(input.placed());
    ManualExecutor executor;
    auto run = awaitTask(executor, runCapture("/bin/cat", {}, 20s, 65536));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(toString(run.output), "first line\nsecond line\n");
}

TEST(RunCapture, OutputPastTheCapKillsTheChild) {
    ManualExecutor executor;
    // The trailing sleep keeps the shell from ending by itself, so status 9 needs a kill, and the
    // overflow flag ties it to the cap.
    auto run = awaitTask(executor, runCapture("/bin/sh", {"-c", "head -c 1000000 /dev/zero; sleep 60"}, 20s, 65536));
    EXPECT_TRUE(run.overflowed);
    EXPECT_EQ(run.status, 9);
    EXPECT_LE(run.output.size(), 65536u);
}

TEST(RunCapture, AHangingChildEndsAtTheDeadlineWithWhatItWrote) {
    ManualExecutor executor;
    // The shell's background sleep keeps the pipe open after the shell itself is killed.
    auto run = awaitTask(executor, runCapture("/bin/sh", {"-c", "echo early; sleep 5 & wait"}, 300ms, 65536));
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(toString(run.output), "early\n");
}

// A kill cannot end a child that waits on a file system that never answers: its run ends all the
// same, as killed, a grace after the deadline, and the child is reaped once it can end.
TEST(RunCapture, AChildTheKillCannotEndIsGivenUpAGraceAfterTheDeadline) {
    testing::TempRoot root;
    std::filesystem::create_directory(root.path() / "mount");
    // Declared after root, so it is destroyed first, while its directory still exists.
    testing::StuckFileSystem stuck(root.path() / "mount");
    ManualExecutor executor;
    const auto began = std::chrono::steady_clock::now();
    auto run = awaitTask(executor, runCapture("/bin/cat", {stuck.file().string()}, 300ms, 65536));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms + Process::defaultKillGrace + 5s);
    // A zero wait asks whether the read has already arrived, which shows that cat was really stuck
    // in it.
    EXPECT_TRUE(stuck.waitForRead(0ms));
    EXPECT_TRUE(run.signaled);
    EXPECT_EQ(run.status, 9);
}

TEST(RunCapture, AProgramThatCannotStartThrows) {
    ManualExecutor executor;
    EXPECT_THROW(awaitTask(executor, runCapture("/nonexistent/route", {}, 5s, 100)), std::system_error);
}

}  // namespace
}  // namespace velora::process

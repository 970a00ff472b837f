// The end of a process that still has work in the shared diagnostic log or the shared worker pool:
// the work is lost, the process neither crashes on it nor waits for it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport/ChildProcess.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kExitChild = DIAGNOSTIC_EXIT_CHILD_PATH;

std::string describe(const testing::ProcessResult& result) {
    return "exit " + std::to_string(result.exitCode.value_or(-1)) + ", signal " +
           std::to_string(result.signal.value_or(0)) + (result.timedOut ? ", timed out" : "") + "\n" + result.err;
}

TEST(ProcessExit, RecordingRightBeforeTheEndNeverCrashesIt) {
    testing::TempRoot root;
    for (const std::string ending : {"return", "exit"}) {
        for (int run = 0; run < 20; ++run) {
            const auto folder = root.path() / (ending + std::to_string(run));
            // A log still at work once the exit has begun hangs the child (see its clock).
            const auto result = testing::runProcess({kExitChild, "record", folder.string(), ending}, {.timeout = 20s});
            ASSERT_TRUE(result.succeeded()) << ending << ", run " << run << ": " << describe(result);
        }
    }
}

TEST(ProcessExit, LeavingMainDoesNotWaitForAnUploadToASilentServer) {
    testing::TempRoot root;
    for (const std::string ending : {"return", "exit"}) {
        // The upload alone would hold the process for its 15-second time-out.
        const auto result =
            testing::runProcess({kExitChild, "upload", (root.path() / ending).string(), ending}, {.timeout = 12s});
        EXPECT_TRUE(result.succeeded()) << ending << ": " << describe(result);
    }
}

}  // namespace
}  // namespace velora

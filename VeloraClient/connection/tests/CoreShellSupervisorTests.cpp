/*
 * Runs the scripts built by CoreShell under a real /bin/sh, with a small shell script in place of
 * the core. Tests and script talk through files in the run folder: a test creates stop, the
 * supervisor leaves launched, started and done, and the stub leaves core-ran and core-terminated.
 * Which of these exist at the end shows how far a run got and whether it cleaned up.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "VeloraClient/connection/CoreShell.h"
#include "platform/process/Process.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The condition is tried before the clock is checked, so it runs at least once even with a limit
// of zero.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A supervisor folder with a stub core: a shell script that records its start and its TERM.
class SupervisorFolder {
public:
    explicit SupervisorFolder(const std::string& coreBody) {
        folder_ = root_.path() / "run";
        fs::create_directory(folder_);
        core_ = root_.path() / "core";
        // The stream is a temporary and closes here, so the script is complete before anything
        // executes it.
        std::ofstream(core_) << "#!/bin/sh\n" << coreBody;
        fs::permissions(core_, fs::perms::owner_all);
        // Present from the start, so its absence after a run proves that the clean-up removed it.
        std::ofstream(folder_ / "config.json") << "{}";
    }
    const fs::path& folder() const { return folder_; }
    const fs::path& core() const { return core_; }
    bool has(const char* name) const { return fs::exists(folder_ / name); }

    // Blocks until the supervisor ends or the timeout strikes. The parent is the process the
    // script watches; passing getpid() gives one that outlives the run.
    testing::ProcessResult runScript(pid_t parent) const {
        return testing::runProcess({"/bin/sh", "-c", CoreShell::watchdog(core_.string(), folder_.string(), parent)},
                                   {.timeout = 20s});
    }

private:
    testing::TempRoot root_;
    fs::path folder_;
    fs::path core_;
};

// The trap is set before core-ran appears, so from then on a TERM is recorded. The sleeps are
// short because a shell runs a trap only after its current command ends. The files land in the run
// folder, which the supervisor has made its working directory.
const char* const sleepingCore =
    "trap 'touch core-terminated; exit 0' TERM\ntouch core-ran\nwhile :; do sleep 0.05; done\n";

TEST(CoreShellSupervisor, AStopFileBeforehandEndsWithoutStartingTheCore) {
    SupervisorFolder run(sleepingCore);
    // The script looks for stop only after setting its exit trap, so even this early end removes
    // the configuration and leaves done.
    std::ofstream(run.folder() / "stop");
    auto result = run.runScript(getpid());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(run.has("launched"));
    EXPECT_TRUE(run.has("done"));
    EXPECT_FALSE(run.has("config.json"));
    EXPECT_FALSE(run.has("core-ran"));
}

TEST(CoreShellSupervisor, AMissingFolderEndsWithStatusOne) {
    SupervisorFolder run(sleepingCore);
    fs::remove_all(run.folder());
    auto result = run.runScript(getpid());
    // The failed cd ends the script before it touches any file, so the folder is not created
    // again.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(fs::exists(run.folder()));
}

TEST(CoreShellSupervisor, ACoreThatDiesAtOnceEndsWithStatusOneAfterCleanUp) {
    SupervisorFolder run("echo 'bind: address already in use' >&2\nexit 1\n");
    auto result = run.runScript(getpid());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(run.has("done"));
    // The supervisor waits a second and probes the core before writing started; a core that is
    // already dead never gets that far.
    EXPECT_FALSE(run.has("started"));
    EXPECT_FALSE(run.has("config.json"));
    std::ifstream log(run.folder() / "core.log");
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "bind: address already in use");
    struct stat info {};
    ASSERT_EQ(::stat((run.folder() / "core.log").c_str(), &info), 0);
    // The mode comes from the script's umask 077, which keeps the log readable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CoreShellSupervisor, AStopFileWhileRunningStopsTheCore) {
    SupervisorFolder run(sleepingCore);
    // A thread is needed because runScript blocks. Waiting for started makes the stop file reach
    // the watch loop, not the check before the core is launched.
    std::thread stopper([&] {
        if (waitFor([&] { return run.has("started"); })) std::ofstream(run.folder() / "stop");
    });
    auto result = run.runScript(getpid());
    stopper.join();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(run.has("core-ran"));
    EXPECT_TRUE(run.has("core-terminated"));
    EXPECT_TRUE(run.has("done"));
    EXPECT_FALSE(run.has("config.json"));
}

TEST(CoreShellSupervisor, TheLaunchCommandReturnsAtOnceAndTheSupervisorFollowsItsParent) {
    SupervisorFolder run(sleepingCore);
    // A separate process plays the parent, so it can be killed while the test lives on.
    auto parent = process::Process::make("/bin/sleep", {"60"});
    parent->launch();
    auto started = std::chrono::steady_clock::now();
    auto result = testing::runProcess(
        {"/bin/sh", "-c",
         CoreShell::launchCommand(run.core().string(), run.folder().string(), parent->processIdentifier())},
        {.timeout = 20s});
    EXPECT_EQ(result.exitCode, 0);
    // The supervisor sleeps for a second after starting the core, so returning sooner shows that
    // the command did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(waitFor([&] { return run.has("supervisor.log"); }));
    ASSERT_TRUE(waitFor([&] { return run.has("started"); }));
    // No stop file is written here: the loop ends because its probe of the parent fails.
    parent->kill();
    EXPECT_TRUE(waitFor([&] { return run.has("done"); }));
    EXPECT_TRUE(run.has("core-terminated"));
}

}  // namespace
}  // namespace velora

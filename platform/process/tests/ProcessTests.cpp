#include "platform/process/MemoryInput.h"
#include "platform/process/Pipe.h"
#include "platform/process/PipeReader.h"
#include "platform/process/Process.h"
#include "platform/process/Reaper.h"
#include "testsupport/Eventually.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/ProcessFootprint.h"
#include "testsupport/StuckFileSystem.h"
#include "testsupport/SystemCallFilter.h"
#include "testsupport/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace velora::process {
namespace {

using namespace std::chrono_literals;

// Collects everything a child writes to standard error (or output) until end of file.
class ErrorCapture {
public:
    explicit ErrorCapture(Process& process, bool output = false) {
        Pipe pipe = Pipe::make();
        if (output)
            process.setStandardOutput(std::move(pipe.writeEnd));
        else
            process.setStandardError(std::move(pipe.writeEnd));
        reader_.emplace(std::move(pipe.readEnd), [this](ByteView chunk) {
            std::lock_guard guard(lock_);
            if (chunk.empty()) {
                ended_ = true;
                changed_.notify_all();
            } else {
                text_.append(chunk.begin(), chunk.end());
                changed_.notify_all();
            }
        });
    }

    // Whether the text so far contains `needle` within ten seconds.
    bool waitForText(const std::string& needle) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 10s, [&] { return text_.find(needle) != std::string::npos || ended_; }) &&
               text_.find(needle) != std::string::npos;
    }

    std::string waitForEnd() {
        std::unique_lock guard(lock_);
        EXPECT_TRUE(changed_.wait_for(guard, 10s, [&] { return ended_; }));
        return text_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    std::optional<PipeReader> reader_;
};

// Launches and waits for the termination handler; returns the handler's view of the status.
int runToEnd(const std::shared_ptr<Process>& process) {
    std::promise<int> ended;
    process->setTerminationHandler([&](Process& p) { ended.set_value(p.terminationStatus()); });
    process->launch();
    auto future = ended.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
}

std::shared_ptr<Process> shell(const std::string& script) {
    return Process::make("/bin/sh", {"-c", script});
}

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/vp.XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child launched plain, and one bound to the life of the launching thread: every other option
// works the same for both.
class ProcessLaunch : public ::testing::TestWithParam<bool> {
protected:
    std::shared_ptr<Process> made(std::shared_ptr<Process> process) const {
        if (GetParam()) process->endWithParent(SIGTERM);
        return process;
    }
    std::shared_ptr<Process> shell(const std::string& script) const {
        return made(Process::make("/bin/sh", {"-c", script}));
    }
};

INSTANTIATE_TEST_SUITE_P(BothWays, ProcessLaunch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BoundToParent" : "Plain"; });

TEST(Process, ReportsExitCodeAndSignalNumberAsTerminationStatus) {
    EXPECT_EQ(runToEnd(shell("exit 0")), 0);
    EXPECT_EQ(runToEnd(shell("exit 3")), 3);

    auto killed = shell("kill -9 $$");
    EXPECT_EQ(runToEnd(killed), SIGKILL);
    EXPECT_TRUE(killed->endedBySignal());
    EXPECT_FALSE(killed->isRunning());
}

TEST_P(ProcessLaunch, HandsArgumentsAndStandardErrorThrough) {
    auto process = made(Process::make(
        "/bin/sh", {"-c", "printf '%s|%s' \"$0\" \"$1\" >&2; read line || true; echo \"[$line]\" >&2; echo out",
                    "first arg", "second"}));
    ErrorCapture capture(*process);
    EXPECT_EQ(runToEnd(process), 0);
    // Standard input is the null device (an empty line read) and standard output goes nowhere.
    EXPECT_EQ(capture.waitForEnd(), "first arg|second[]\n");
}

TEST_P(ProcessLaunch, AGivenEnvironmentReplacesThisProcesssWholly) {
    ::setenv("VELORA_PARENT_ONLY", "leaked", 1);
    auto given = made(Process::make("/usr/bin/env", {}));
    given->setEnvironment({"ONLY=this", "SECOND=a b"});
    Pipe pipe = Pipe::make();
    given->setStandardOutput(std::move(pipe.writeEnd));
    EXPECT_EQ(runToEnd(given), 0);
    // The child has ended and this process holds no write end: the pipe reads to its end.
    std::string out;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipe.readEnd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    EXPECT_EQ(out, "ONLY=this\nSECOND=a b\n");

    // Without one, the child sees this process's environment.
    auto inherited = shell("printf %s \"$VELORA_PARENT_ONLY\" >&2");
    ErrorCapture capture(*inherited);
    EXPECT_EQ(runToEnd(inherited), 0);
    EXPECT_EQ(capture.waitForEnd(), "leaked");
    ::unsetenv("VELORA_PARENT_ONLY");
}

TEST_P(ProcessLaunch, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    // As a daemon does: SIGPIPE ignored, so that a write to a closed peer fails instead of ending it.
    struct sigaction ignore {
    }, oldInt{}, oldHup{}, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGHUP, &ignore, &oldHup);
    sigaction(SIGPIPE, &ignore, &oldPipe);

    // The shell reads its own status with builtins only: dash blocks every signal around a fork,
    // so a forked reader could see the shell's mask mid-fork instead of the one it started with.
    auto process = shell(
        "while read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\" >&2;; esac; done </proc/$$/status; "
        "echo running >&2; exec sleep 30");
    ErrorCapture capture(*process);
    std::promise<int> ended;
    process->setTerminationHandler([&](Process& p) { ended.set_value(p.terminationStatus()); });
    process->launch();

    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);

    // The child has reported its signal state and goes on to wait for the signal.
    ASSERT_TRUE(capture.waitForText("running\n"));
    EXPECT_TRUE(process->isRunning());
    process->terminate();
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), SIGTERM);

    std::string status = capture.waitForEnd();
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    // Signal n is bit n - 1 of the ignore mask: none of those ignored here may survive into the child.
    auto at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(
        ignored & ((1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGPIPE - 1))),
        0u)
        << status;
}

TEST(Process, KillEndsAChildThatIgnoresTerminate) {
    auto process = shell("trap '' TERM; echo armed >&2; while :; do sleep 0.05; done");
    ErrorCapture capture(*process);
    std::promise<int> ended;
    process->setTerminationHandler([&](Process& p) { ended.set_value(p.terminationStatus()); });
    process->launch();
    auto future = ended.get_future();
    // Wait until the trap is in place, then check that SIGTERM alone leaves it running.
    for (int i = 0; i < 100 && !std::filesystem::exists("/proc/" + std::to_string(process->processIdentifier())); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    process->terminate();
    EXPECT_EQ(future.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(process->isRunning());
    process->kill();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), SIGKILL);
    // Signals after the end reach nothing and do no harm.
    process->terminate();
    process->kill();
}

// A signal asked for on another thread while launch() starts the child, as the reader of its output
// asks once the output passes its cap, reaches the child as soon as launch() has its descriptor. The
// launch is held where it waits for the program to start (its read of the start report), and the
// signal is asked for there.
TEST(Process, ASignalAskedForWhileTheChildIsStartedReachesItOnceItCanBeSent) {
    reaper();  // made before the filter, which would bind its thread
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        auto process = Process::make("/bin/sleep", {"60"});
        std::promise<int> ended;
        process->setTerminationHandler([&](Process& p) { ended.set_value(p.terminationStatus()); });
        auto end = ended.get_future();
        std::atomic<pid_t> launcher = 0;
        bool asked = false;
        bool endedInTime = false;
        testing::underFilter(
            {{SYS_read, SECCOMP_RET_USER_NOTIF}},
            [&] {
                launcher = ::gettid();
                process->launch();
                endedInTime = end.wait_for(10s) == std::future_status::ready;
                // A child the signal did not reach is ended all the same, for the filter's wait to end.
                if (!endedInTime) process->kill();
            },
            [&](const seccomp_notif& call) {
                const auto read = std::filesystem::path("/proc") / std::to_string(call.pid) / "fd" /
                                  std::to_string(static_cast<int>(call.data.args[0]));
                std::error_code unreadable;
                if (!asked && static_cast<pid_t>(call.pid) == launcher &&
                    std::filesystem::read_symlink(read, unreadable).string().starts_with("pipe:")) {
                    asked = true;
                    signal == SIGKILL ? process->kill() : process->terminate();
                }
                return 0;
            });
        ASSERT_TRUE(asked) << "the launch never waited for its start report";
        EXPECT_TRUE(endedInTime) << "the signal was lost: the child ran on";
        ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(end.get(), endedInTime ? signal : SIGKILL);
        EXPECT_TRUE(process->endedBySignal());
    }
}

// More than a pipe holds, with nobody writing while the child reads.
TEST_P(ProcessLaunch, AMemoryInputIsWhatTheChildReadsWholly) {
    std::string text;
    for (int line = 0; text.size() < 200 * 1024; ++line) text += "line " + std::to_string(line) + "\n";
    auto process = shell("cat >&2");
    process->setStandardInput(memoryInput(toBytes(text)));
    ErrorCapture capture(*process);
    EXPECT_EQ(runToEnd(process), 0);
    EXPECT_EQ(capture.waitForEnd(), text);
}

// What the child is given stays as it was: the file can be neither written, shrunk nor grown, and
// no seal can be taken off or added by whoever holds it.
TEST(Process, AMemoryInputIsSealedAgainstEveryChange) {
    auto file = memoryInput(toBytes("proxies"));
    EXPECT_EQ(::fcntl(file.get(), F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    EXPECT_EQ(::pwrite(file.get(), "X", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(file.get(), 3), 0);
    EXPECT_NE(::ftruncate(file.get(), 1 << 20), 0);
    EXPECT_NE(::fcntl(file.get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
    char text[16] = {};
    EXPECT_EQ(::pread(file.get(), text, sizeof text, 0), 7);
    EXPECT_STREQ(text, "proxies");
}

// Gone, or ended and only waiting to be reaped by whoever inherited it.
bool hasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    if (!std::getline(stat, fields)) return true;
    const auto state = fields.find(") ");
    return state != std::string::npos && fields.compare(state + 2, 1, "Z") == 0;
}

// A child that leaves a program of its own running: only when it leads its own group does the kill
// reach that program too.
TEST_P(ProcessLaunch, AKillReachesWhatTheChildStartedWhenItLeadsItsOwnGroup) {
    for (bool ownGroup : {true, false}) {
        SCOPED_TRACE(ownGroup ? "own group" : "this process's group");
        auto process = shell("sleep 300 2>/dev/null & echo \"$!.\" >&2; wait");
        if (ownGroup) process->leadOwnProcessGroup();
        ErrorCapture capture(*process);
        std::promise<int> ended;
        process->setTerminationHandler([&](Process& p) { ended.set_value(p.terminationStatus()); });
        process->launch();
        ASSERT_TRUE(capture.waitForText("."));
        process->kill();
        auto future = ended.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(future.get(), SIGKILL);
        const pid_t started = std::stoi(capture.waitForEnd());
        ASSERT_GT(started, 0);
        if (ownGroup)
            EXPECT_TRUE(testing::eventually([&] { return hasEnded(started); }, 10s));
        else
            EXPECT_FALSE(hasEnded(started));
        ::kill(started, SIGKILL);
    }
}

// Each end a reaped child may leave behind.
class Leftovers {
public:
    // Whatever the children this test starts leave behind become this process's children, so how
    // they end can be read.
    Leftovers() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Leftovers() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Leftovers(const Leftovers&) = delete;
    Leftovers& operator=(const Leftovers&) = delete;

    void add(pid_t pid) { pids_.push_back(pid); }

    // Sends `signal` to `pid` and gives the number of the signal that ended it: `signal` unless one
    // sent before ended it first. 0 when it did not end within ten seconds.
    int endWith(pid_t pid, int signal) {
        UniqueFd descriptor(pidfd_open(pid, 0));
        ::kill(pid, signal);
        pollfd ended{descriptor.get(), POLLIN, 0};
        siginfo_t info{};
        if (!descriptor || ::poll(&ended, 1, 10'000) != 1 ||
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0)
            return 0;
        std::erase(pids_, pid);
        return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
    }

private:
    std::vector<pid_t> pids_;
};

// Once the child that led a group of its own has been reaped, the group lives on in what it left
// running, under the child's old id: signals to the child reach nothing of it any more.
TEST(Process, SignalsAfterTheReapReachNothingOfTheGroupTheChildLed) {
    Leftovers leftovers;
    auto process = shell("sleep 300 2>/dev/null & echo \"$!.\" >&2");
    process->leadOwnProcessGroup();
    ErrorCapture capture(*process);
    EXPECT_EQ(runToEnd(process), 0);
    const pid_t left = std::stoi(capture.waitForEnd());
    ASSERT_GT(left, 0);
    leftovers.add(left);
    ASSERT_TRUE(process->isReaped());
    process->terminate();
    process->kill();
    // SIGTERM or SIGKILL would have ended it before the test's own signal.
    EXPECT_EQ(leftovers.endWith(left, SIGUSR1), SIGUSR1);
}

// Restores what SIGCHLD did before.
class IgnoredChildSignals {
public:
    IgnoredChildSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGCHLD, &ignore, &previous_);
    }
    ~IgnoredChildSignals() { ::sigaction(SIGCHLD, &previous_, nullptr); }
    IgnoredChildSignals(const IgnoredChildSignals&) = delete;
    IgnoredChildSignals& operator=(const IgnoredChildSignals&) = delete;

private:
    struct sigaction previous_ {};
};

// A process that ignores SIGCHLD has its children reaped by the system, so this process cannot reap
// them: the end of such a child is reported at once, as an end by SIGKILL, not waited for with tries
// that never succeed, and nothing of it is kept.
TEST(Process, AChildReapedByTheSystemIsReportedAtOnceAndKeepsNothing) {
    // Whatever reaps children is there before anything is counted.
    EXPECT_EQ(runToEnd(shell("exit 0")), 0);
    const auto descriptors = testing::settledCount(testing::openDescriptors);
    IgnoredChildSignals ignored;
    Pipe input = Pipe::make();
    auto child = shell("read line; exit 3");
    // The child runs until the test closes its input: it cannot be gone before it is watched.
    child->setStandardInput(std::move(input.readEnd));
    child->setKillGrace(60s);
    auto ended = std::make_shared<std::promise<void>>();
    child->setTerminationHandler([ended](Process&) { ended->set_value(); });
    child->launch();
    input.writeEnd.reset();
    ASSERT_EQ(ended->get_future().wait_for(10s), std::future_status::ready) << "the end waited for the grace";
    EXPECT_FALSE(child->isRunning());
    EXPECT_TRUE(child->endedBySignal());
    EXPECT_EQ(child->terminationStatus(), SIGKILL);
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, descriptors));
}

// A child that dumps core ended by its signal, as one killed outright does: it has no exit code.
TEST(Process, AChildThatDumpsCoreEndedByItsSignal) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
    ASSERT_NE(before.rlim_max, 0u) << "no process may dump core here";
    rlimit raised = before;
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
    TempFolder folder;
    auto process = Process::make("/bin/sh", {"-c", "cd \"$1\" && kill -SEGV $$", "sh", folder.path().string()});
    const int status = runToEnd(process);
    ::setrlimit(RLIMIT_CORE, &before);
    EXPECT_EQ(status, SIGSEGV);
    EXPECT_TRUE(process->endedBySignal());
    // Where the system writes cores beside the program, the child did dump one.
    std::ifstream patternFile("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(patternFile, pattern);
    if (!pattern.empty() && pattern.front() != '|' && pattern.find('/') == std::string::npos) {
        EXPECT_FALSE(std::filesystem::is_empty(folder.path())) << "no core was dumped";
    }
}

// The children of this process, whichever of its threads started them, ended but not reaped included.
std::set<pid_t> childrenOfThisProcess() {
    std::set<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        EXPECT_TRUE(list.is_open()) << "the system lists no children of " << task.path();
        for (pid_t pid; list >> pid;) children.insert(pid);
    }
    return children;
}

// A child whose program did not start is reaped before the launch throws: a daemon that retries a
// failing launch keeps no zombie of it.
TEST_P(ProcessLaunch, LaunchFailuresCarryTheSpawnError) {
    TempFolder folder;
    auto notExecutable = folder.path() / "plain";
    std::ofstream(notExecutable) << "data";
    ::chmod(notExecutable.c_str(), 0644);

    struct Case {
        std::filesystem::path path;
        int error;
    };
    const auto before = childrenOfThisProcess();
    for (const Case& c : {Case{folder.path() / "missing", ENOENT}, Case{notExecutable, EACCES}}) {
        auto process = made(Process::make(c.path, {}));
        bool handled = false;
        process->setTerminationHandler([&](Process&) { handled = true; });
        try {
            process->launch();
            ADD_FAILURE() << c.path << " launched";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error) << c.path;
        }
        EXPECT_FALSE(process->isRunning());
        EXPECT_FALSE(handled);
        const auto after = childrenOfThisProcess();
        EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
            << c.path << ": a child is left";
    }
}

TEST_P(ProcessLaunch, RunsTheFileBehindTheDescriptorNotWhatThePathNowNames) {
    TempFolder folder;
    auto program = folder.path() / "program";
    std::filesystem::copy_file("/bin/true", program);
    UniqueFd descriptor(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(descriptor);

    // Swap the path for a program with another outcome after the descriptor was opened.
    std::filesystem::remove(program);
    std::filesystem::copy_file("/bin/false", program);

    EXPECT_EQ(runToEnd(made(Process::make(std::move(descriptor), program.string(), {}))), 0);
    EXPECT_EQ(runToEnd(made(Process::make(program, {}))), 1);
}

TEST(Process, AProgramRunFromADescriptorSeesItsNameAsArgumentZero) {
    TempFolder folder;
    auto shell = folder.path() / "shell";
    std::filesystem::copy_file("/bin/sh", shell);
    UniqueFd descriptor(::open(shell.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(descriptor);
    // Without a command name after the script, "$0" of `sh -c` is the shell's own argv[0].
    auto process = Process::make(std::move(descriptor), "/opt/core/sing-box", {"-c", "printf '%s' \"$0\" >&2"});
    ErrorCapture capture(*process);
    EXPECT_EQ(runToEnd(process), 0);
    EXPECT_EQ(capture.waitForEnd(), "/opt/core/sing-box");
}

// Only the standard streams reach the child, also of descriptors this process left open across an
// exec (a library may open one without close-on-exec), and when it runs a program from a descriptor.
TEST_P(ProcessLaunch, ChildGetsNoDescriptorButItsStandardStreams) {
    Pipe closedOnExec = Pipe::make();
    UniqueFd inherited(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inherited);
    UniqueFd high(::fcntl(inherited.get(), F_DUPFD, 200));
    ASSERT_TRUE(high);
    UniqueFd program(::open("/bin/ls", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program);
    struct Case {
        const char* name;
        std::shared_ptr<Process> process;
    };
    const Case cases[] = {
        {"from a path", made(Process::make("/bin/ls", {"/proc/self/fd"}))},
        {"from a descriptor", made(Process::make(std::move(program), "/bin/ls", {"/proc/self/fd"}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorCapture capture(*c.process, true);
        EXPECT_EQ(runToEnd(c.process), 0);
        std::istringstream listing(capture.waitForEnd());
        std::set<std::string> descriptors{std::istream_iterator<std::string>(listing), {}};
        // 3 is the folder that ls lists.
        EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"}));
    }
}

// The processor time of this whole process.
std::chrono::nanoseconds processorTime() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// The processor time this process takes over a second of waiting: next to nothing when no thread
// of it spins.
std::chrono::nanoseconds processorTimeOverASecond() {
    const auto before = processorTime();
    std::this_thread::sleep_for(1s);
    return processorTime() - before;
}

// Counts the ends the termination handlers report.
class EndCount {
public:
    Process::TerminationHandler handler() {
        return [this](Process&) {
            std::lock_guard guard(lock_);
            ++ended_;
            changed_.notify_all();
        };
    }
    bool reaches(int count, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return ended_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int ended_ = 0;
};

// Children that their time limit's kill cannot end (each waits in a read of a file system that never
// answers) are given up a grace after the kill. From then on each costs this process its process
// descriptor, until it ends: no thread, and no processor time however long it stays. Once they can
// end, they are reaped and nothing of them is left.
TEST(Process, ChildrenTheKillCannotEndCostOneDescriptorEachAndNoThreadOrProcessorTime) {
    // Whatever reaps children is there before anything is counted.
    EXPECT_EQ(runToEnd(shell("exit 0")), 0);
    const auto unmounted = testing::settledCount(testing::openDescriptors);
    testing::TempRoot root;
    std::filesystem::create_directory(root.path() / "mount");
    auto stuck = std::make_unique<testing::StuckFileSystem>(root.path() / "mount");
    const auto descriptors = testing::settledCount(testing::openDescriptors);
    const auto threads = testing::settledCount(testing::runningThreads);

    constexpr int count = 40;
    EndCount ends;
    std::vector<std::shared_ptr<Process>> children;
    for (int i = 0; i < count; ++i) {
        auto child = Process::make("/bin/cat", {stuck->file().string()});
        // Long enough for every child to be stuck in its read by the time of its kill.
        child->setTimeLimit(5s);
        child->setKillGrace(100ms);
        child->setTerminationHandler(ends.handler());
        child->launch();
        children.push_back(child);
    }
    ASSERT_TRUE(stuck->waitForReads(count, 20s));
    ASSERT_TRUE(ends.reaches(count, 30s));
    for (const auto& child : children) {
        EXPECT_FALSE(child->isRunning());
        EXPECT_FALSE(child->isReaped());
        EXPECT_TRUE(child->endedBySignal());
        EXPECT_EQ(child->terminationStatus(), SIGKILL);
    }
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, descriptors + count));
    EXPECT_TRUE(testing::settlesAtMost(testing::runningThreads, threads));
    EXPECT_LT(processorTimeOverASecond(), 250ms);

    stuck.reset();
    EXPECT_TRUE(testing::eventually([&] {
        return std::all_of(children.begin(), children.end(), [](const auto& child) { return child->isReaped(); });
    }));
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, unmounted, 30s));
}

// A tracer of the test's own: a copy of this process that attaches to `pid` and holds it, never
// waiting for it, until it is released.
class Tracer {
public:
    explicit Tracer(pid_t pid) {
        Pipe said = Pipe::make();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Nothing of the test's but the report stays open here: the child's input among others.
            const unsigned report = static_cast<unsigned>(said.writeEnd.get());
            ::close_range(STDERR_FILENO + 1, report - 1, 0);
            ::close_range(report + 1, ~0U, 0);
            const char result = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 'y' : 'n';
            if (::write(said.writeEnd.get(), &result, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        said.writeEnd.reset();
        pollfd entry{said.readEnd.get(), POLLIN, 0};
        char result = 'n';
        attached_ =
            pid_ > 0 && ::poll(&entry, 1, 10'000) == 1 && ::read(said.readEnd.get(), &result, 1) == 1 && result == 'y';
    }
    ~Tracer() { release(); }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    bool attached() const { return attached_; }

    // Ends the tracer, which lets go of what it held.
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    bool attached_ = false;
};

// A child its user keeps under ptrace stays, once ended, a zombie that only the tracer can let go
// of. It is given up a grace after its kill, or after its own end, without taking the processor
// meanwhile, signals to it return at once, and it is reaped once the tracer lets go. The default
// grace is longer than the longest wait between tries to reap it: no try may start the grace anew.
TEST(Process, AChildATracerHoldsAfterItsEndIsGivenUpAfterTheGraceAndNothingWaitsForIt) {
    struct Case {
        const char* name;
        bool killed;
        std::chrono::milliseconds grace;
    };
    const Case cases[] = {
        {"killed, short grace", true, 200ms},
        {"ended by itself, short grace", false, 200ms},
        {"killed, default grace", true, Process::defaultKillGrace},
        {"ended by itself, default grace", false, Process::defaultKillGrace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe input = Pipe::make();
        auto child = shell("read line; exit 3");
        child->setStandardInput(std::move(input.readEnd));
        child->setKillGrace(c.grace);
        auto ended = std::make_shared<std::promise<void>>();
        child->setTerminationHandler([ended](Process&) { ended->set_value(); });
        child->launch();
        Tracer tracer(child->processIdentifier());
        ASSERT_TRUE(tracer.attached());
        if (c.killed)
            child->kill();
        else
            input.writeEnd.reset();
        // When this fails, the tracer's release at the end lets everything go on.
        EXPECT_EQ(ended->get_future().wait_for(c.grace + 8s), std::future_status::ready) << "not given up";
        EXPECT_FALSE(child->isRunning());
        EXPECT_FALSE(child->isReaped());
        auto signals = std::async(std::launch::async, [&] {
            child->terminate();
            child->kill();
        });
        EXPECT_EQ(signals.wait_for(5s), std::future_status::ready) << "a signal waited for the tracer";
        EXPECT_LT(processorTimeOverASecond(), 250ms);

        tracer.release();
        EXPECT_TRUE(testing::eventually([&] { return child->isReaped(); }, 10s));
    }
}

// However long a tracer held it, a child is reaped within about a second of its release: the waits
// between tries to reap it stop growing at a second.
TEST(Process, AChildATracerHeldLongIsReapedSoonAfterItsRelease) {
    Pipe input = Pipe::make();
    auto child = shell("read line; exit 3");
    child->setStandardInput(std::move(input.readEnd));
    child->setKillGrace(100ms);
    child->launch();
    Tracer tracer(child->processIdentifier());
    ASSERT_TRUE(tracer.attached());
    input.writeEnd.reset();
    // The hold itself is what is tested: waits that doubled without a cap would be 5.1 s and 10.2 s
    // into it, so a release at 6 s would wait 4 s more.
    std::this_thread::sleep_for(6s);
    EXPECT_FALSE(child->isReaped());
    tracer.release();
    EXPECT_TRUE(testing::eventually([&] { return child->isReaped(); }, 3s)) << "not reaped soon after the release";
    EXPECT_TRUE(testing::eventually([&] { return child->isReaped(); }, 10s));
}

TEST(Process, AChildBoundToItsParentEndsWhenTheParentIsKilled) {
    // The parent: a copy of this process that launches a bound child and a plain one, says their
    // ids and waits to be killed.
    Pipe ids = Pipe::make();
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        auto bound = Process::make("/bin/sleep", {"600"});
        bound->endWithParent(SIGTERM);
        bound->launch();
        auto plain = Process::make("/bin/sleep", {"600"});
        plain->launch();
        const pid_t children[2] = {bound->processIdentifier(), plain->processIdentifier()};
        if (::write(ids.writeEnd.get(), children, sizeof children) != sizeof children) ::_exit(1);
        for (;;) ::pause();
    }
    ids.writeEnd.reset();
    pid_t children[2] = {0, 0};
    pollfd said{ids.readEnd.get(), POLLIN, 0};
    const bool told =
        ::poll(&said, 1, 10'000) == 1 && ::read(ids.readEnd.get(), children, sizeof children) == sizeof children;
    UniqueFd bound(told ? pidfd_open(children[0], 0) : -1), plain(told ? pidfd_open(children[1], 0) : -1);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    ASSERT_TRUE(told && bound && plain);

    pollfd ended{bound.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10'000), 1) << "the bound child outlived its parent";
    pollfd running{plain.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&running, 1, 0), 0) << "the plain child lives on";
    pidfd_send_signal(plain.get(), SIGKILL, nullptr, 0);
    pidfd_send_signal(bound.get(), SIGKILL, nullptr, 0);
}

}  // namespace
}  // namespace velora::process

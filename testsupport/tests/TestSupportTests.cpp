#include "runtime/UniqueFd.h"
#include "testsupport/AddressSanitizer.h"
#include "testsupport/ChildBody.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/HoldingChild.h"
#include "testsupport/ProcessFootprint.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/SystemCallFilter.h"
#include "testsupport/TempRoot.h"
#include "testsupport/bus/PrivateBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

// Answers 7 when it runs as the user its arguments name, with those arguments.
const ChildBody checkUser("testsupport.check-user", [](const ChildBody::Arguments& arguments) {
    const bool asNamed = arguments.size() == 2 && ::getuid() == std::stoul(arguments[0]) &&
                         ::geteuid() == std::stoul(arguments[0]) && ::getgid() == std::stoul(arguments[0]);
    return asNamed && arguments[1] == "with a space" ? 7 : 1;
});

const ChildBody throwing("testsupport.throwing",
                         [](const ChildBody::Arguments&) -> int { throw std::runtime_error("boom"); });

void* volatile lastBlock = nullptr;

// Started as root: writes its errors to the file `arguments[0]`, becomes the user `arguments[1]` for
// good, as the store tool does, and exits with blocks nobody can reach, for the leak check at exit.
const ChildBody leakAsAnotherUser("testsupport.leak-as-another-user", [](const ChildBody::Arguments& arguments) {
    const UniqueFd errors(::open(arguments.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!errors || ::dup2(errors.get(), STDERR_FILENO) != STDERR_FILENO) return 20;
    const auto user = static_cast<uid_t>(std::stoul(arguments.at(1)));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
        return 21;
    // Each block's address is written over by the next one's: all but the last are lost.
    for (int i = 0; i < 64; ++i) lastBlock = std::malloc(4096);
    // Ends as a program's main returns, through the handlers at exit; a body's return would not.
    std::exit(0);
});

// Feeds `sh -c <script>` more than a pipe holds with SIGPIPE at its default, as in a program that
// never set it, and answers as the child did: its output on the standard error, its exit code.
const ChildBody feedAtTheDefault("testsupport.feed-at-the-default", [](const ChildBody::Arguments& arguments) {
    std::signal(SIGPIPE, SIG_DFL);
    const auto result = runProcess({"sh", "-c", arguments.at(0)}, {.input = "first\n" + std::string(1 << 20, 'x')});
    std::cerr << result.out;
    return result.exitCode.value_or(100);
});

// A thread that runs until the object goes away.
class RunningThread {
public:
    RunningThread()
        : thread_([this] {
              std::unique_lock hold(lock_);
              changed_.wait(hold, [this] { return done_; });
          }) {}
    ~RunningThread() {
        {
            std::lock_guard hold(lock_);
            done_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

TEST(TempRoot, ResolvesAbsolutePathsInsideAndRemovesEverythingAtTheEnd) {
    std::filesystem::path kept;
    {
        TempRoot root;
        kept = root.path();
        EXPECT_LT(kept.string().size(), 20u) << "socket paths inside the root must stay short";
        const auto logs = root.resolve("/Library/Logs/Tesmora");
        EXPECT_EQ(logs, root.path() / "Library/Logs/Tesmora");
        std::filesystem::create_directories(logs);
        std::ofstream(logs / "file") << "x";
        ::chmod(logs.c_str(), 0500);  // a read-only folder inside must not stop the clean-up
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempRoot, EachRootIsFreshAndReachableByOtherUsers) {
    TempRoot a;
    TempRoot b;
    EXPECT_NE(a.path(), b.path());
    struct stat info {};
    ASSERT_EQ(::stat(a.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// Runs of the suite must not fill /tmp with the sockets of buses long gone.
TEST(PrivateBus, ItsSocketFileGoesWithIt) {
    std::filesystem::path socket;
    {
        PrivateBus bus;
        const std::string& address = bus.address();
        const auto start = address.find("path=");
        ASSERT_NE(start, std::string::npos) << address;
        socket = address.substr(start + 5, address.find(',', start) - start - 5);
        EXPECT_TRUE(std::filesystem::is_socket(socket)) << socket;
    }
    EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
}

TEST(RunProcess, CapturesBothStreamsInputAndStatus) {
    auto result = runProcess({"sh", "-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"}, {.input = "hello\n"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, "out:hello\n");
    EXPECT_EQ(result.err, "err\n");
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
}

TEST(RunProcess, KillsAChildThatOutlivesItsDeadline) {
    const auto started = std::chrono::steady_clock::now();
    auto result = runProcess({"sleep", "30"}, {.timeout = 200ms});
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(RunProcess, LargeOutputDoesNotDeadlock) {
    auto result = runProcess({"head", "-c", "1000000", "/dev/zero"});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out.size(), 1000000u);
}

TEST(RunProcess, ChildStartsWithAnEmptySignalMaskEvenWhenTheTestBlocksSignals) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    auto result = runProcess({"sh", "-c", "kill -TERM $$; sleep 5"}, {.timeout = 3s});
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(result.signal, SIGTERM);
}

TEST(RunProcess, AChildThatTakesLessThanItsInputGivesItsOutputAndStatus) {
    const struct {
        const char* name;
        const char* script;
        int code;
        std::string out;
    } cases[] = {
        {"ends at once", "exit 3", 3, ""},
        {"reads a line and ends", "read line; echo \"$line\"; exit 4", 4, "first\n"},
        {"closes its input and carries on", "exec </dev/null; cat; echo done; exit 5", 5, "done\n"},
    };
    const std::string input = "first\n" + std::string(1 << 20, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Here, as the test programs start, and in a copy of this program with SIGPIPE at its default.
        const auto here = runProcess({"sh", "-c", c.script}, {.input = input});
        EXPECT_EQ(here.exitCode, c.code);
        EXPECT_EQ(here.out, c.out);
        EXPECT_FALSE(here.timedOut);
        const auto atTheDefault = runProcess(feedAtTheDefault.program({c.script}).argv);
        EXPECT_EQ(atTheDefault.exitCode, c.code) << atTheDefault.err;
        EXPECT_EQ(atTheDefault.signal, std::nullopt);
        EXPECT_EQ(atTheDefault.err, c.out);
    }
}

// The first write to a child's input that finds no reader ends the feeding: no write after it could
// find one. A filter answers that first write with EPIPE, as a child that closed its input has it
// answered, and counts the writes of the input after it, which the child would otherwise take.
TEST(RunProcess, FeedingEndsAtTheFirstWriteThatFindsNoReader) {
    const RunOptions options{.input = std::string(1 << 20, 'x')};
    const auto input = reinterpret_cast<std::uintptr_t>(options.input.data());
    int writes = 0;
    ProcessResult result;
    underFilter(
        {{SYS_write, SECCOMP_RET_USER_NOTIF}},
        [&] {
            result = runProcess({"sh", "-c", "cat >/dev/null; echo done"}, options);
        },
        [&](const seccomp_notif& call) {
            // Told by what they write: the child's writes, and a sanitizer's, are made.
            const std::uint64_t from = call.data.args[1];
            if (from < input || from >= input + options.input.size()) return 0;
            return ++writes == 1 ? EPIPE : 0;
        });
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "done\n");
}

TEST(TestProgram, AWriteToAReaderThatHasGoneFailsAndAProgramItStartsBeginsAtTheDefault) {
    const struct {
        const char* name;
        int (*make)(int* ends);
    } kinds[] = {
        {"pipe", [](int* ends) { return ::pipe2(ends, O_CLOEXEC); }},
        {"stream socket", [](int* ends) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        int ends[2];
        ASSERT_EQ(kind.make(ends), 0);
        UniqueFd reader(ends[0]);
        const UniqueFd writer(ends[1]);
        reader.reset();
        errno = 0;
        EXPECT_EQ(::write(writer.get(), "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    // An exec resets a handler but keeps an ignored signal: what the test starts is not spared.
    const auto started = runAsUser(::getuid(), ::getgid(), ChildProgram{{"sh", "-c", "kill -PIPE $$; exit 0"}});
    EXPECT_EQ(started.signal, SIGPIPE);
}

TEST(RunProcess, UnknownProgramIsAnError) {
    EXPECT_THROW(runProcess({"/nonexistent/program"}), std::system_error);
}

TEST(ForkedChild, RunsAsTheGivenUserAndReportsItsExit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
    auto exit =
        runAsUser(4242, 4242, [] { return ::getuid() == 4242 && ::geteuid() == 4242 && ::getgid() == 4242 ? 7 : 1; });
    EXPECT_EQ(exit.exitCode, 7);
}

TEST(ForkedChild, ThrowingBodyExitsWithOne) {
    auto exit = runAsUser(::getuid(), ::getgid(), []() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(exit.exitCode, 1);
}

TEST(ForkedChild, CanBeKilledAndTimesOut) {
    ForkedChild killed(::getuid(), ::getgid(), [] {
        ::pause();
        return 0;
    });
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait().signal, SIGKILL);

    auto stuck = runAsUser(
        ::getuid(), ::getgid(),
        [] {
            ::pause();
            return 0;
        },
        100ms);
    EXPECT_TRUE(stuck.timedOut);
}

TEST(ForkedChild, ABodyRunsInTheForkedCopyOnlyWhileTheTestHasOneThread) {
    RunningThread other;
    try {
        ForkedChild child(::getuid(), ::getgid(), [] { return 0; });
        ADD_FAILURE() << "a body was forked beside another thread";
    } catch (const std::logic_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("runs 2 threads"));
    }
    // A program is the way out: a fresh copy of the test program runs the body.
    const uid_t user = ::geteuid() == 0 ? 4242 : ::getuid();
    EXPECT_EQ(runAsUser(user, user, checkUser.program({std::to_string(user), "with a space"})).exitCode, 7);
    EXPECT_EQ(runAsUser(user, user, throwing.program()).exitCode, 1);
    EXPECT_EQ(runAsUser(user, user, ChildProgram{{"/nonexistent/program"}}).exitCode, 127);
}

TEST(ForkedChild, AProgramGetsItsDescriptorsEnvironmentAndUser) {
    const uid_t user = ::geteuid() == 0 ? 4242 : ::getuid();
    int first[2];
    int second[2];
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    // Each write end on the number the other one takes in the child (bash reads two-digit numbers):
    // no move may overwrite the source of another.
    ASSERT_EQ(::dup3(first[1], 40, O_CLOEXEC), 40);
    ASSERT_EQ(::dup3(second[1], 41, O_CLOEXEC), 41);
    ::close(first[1]);
    ::close(second[1]);
    const ChildProgram program{{"bash", "-c", "printf '%s %s' \"$(id -u)\" \"$GREETING\" >&41; printf second >&40"},
                               {"GREETING=hello there"},
                               {{41, 40}, {40, 41}}};
    {
        ForkedChild child(user, user, program);
        ::close(40);
        ::close(41);
        EXPECT_TRUE(child.wait().succeeded());
    }
    EXPECT_EQ(readToEnd(first[0]), std::to_string(user) + " hello there");
    EXPECT_EQ(readToEnd(second[0]), "second");
    ::close(first[0]);
    ::close(second[0]);
}

TEST(ForkedChild, ATestActingAsAnotherUserGivesItsChildTheUserItNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
    // As the tests of the desktop user's side do: that user in effect, root kept as the saved id.
    ASSERT_EQ(::setresuid(-1, 4242, 0), 0);
    const uid_t users[] = {0, 4243};
    for (const uid_t user : users) {
        EXPECT_EQ(runAsUser(user, user, checkUser.program({std::to_string(user), "with a space"})).exitCode, 7)
            << "as " << user;
    }
    ASSERT_EQ(::setresuid(-1, 0, -1), 0);
}

// The child's program leaves one behind that ignores the hang-up and keeps the terminal and the
// error pipe open.
TEST(PtyProcess, GoesAwayWhileAProgramItsChildStartedHoldsTheTerminal) {
    auto terminal = std::make_unique<PtyProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "trap '' HUP; sleep 600 & echo \"left $!\""});
    const bool told = terminal->waitFor("left ") && terminal->wait() == 0;
    pid_t left = 0;
    for (const auto& line : terminal->lines()) {
        if (line.starts_with("left ")) left = static_cast<pid_t>(std::stol(line.substr(5)));
    }
    auto gone = std::async(std::launch::async, [terminal = std::move(terminal)]() mutable { terminal.reset(); });
    const bool inTime = gone.wait_for(20s) == std::future_status::ready;
    // The one left behind is the test's to end, also when the object would wait on it for ever.
    if (left > 0) ::kill(left, SIGKILL);
    gone.wait();
    EXPECT_TRUE(told && left > 0) << "the program's child was not seen";
    EXPECT_TRUE(inTime) << "the object waited on what its child left behind";
}

TEST(HoldingChild, ReturnsOnceTheChildHoldsAndFailsWhenItEndsOrWaits) {
    HoldingChild holding(::getuid(), ::getgid(), ChildProgram{{"sh", "-c", "printf x >&3; exec sleep 60"}});
    EXPECT_EQ(::kill(holding.process().pid(), 0), 0) << "still holding";
    holding.process().signal(SIGKILL);
    EXPECT_EQ(holding.process().wait().signal, SIGKILL);

    // A child that ends is seen at once, however long the limit; one that never takes hold, at the limit.
    struct Case {
        const char* script;
        std::chrono::milliseconds limit;
        const char* failure;
    };
    for (const Case& c : {Case{"exit 0", 60s, "ended before"}, Case{"exec sleep 60", 300ms, "in time"}}) {
        const auto started = std::chrono::steady_clock::now();
        try {
            HoldingChild never(::getuid(), ::getgid(), ChildProgram{{"sh", "-c", c.script}}, c.limit);
            ADD_FAILURE() << c.script << " took hold";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.failure)) << c.script;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.script;
    }
}

// A descriptor opened now that other work closes after `held`.
std::thread heldFor(std::chrono::milliseconds held) {
    UniqueFd moment(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return std::thread([moment = std::move(moment), held]() mutable {
        std::this_thread::sleep_for(held);
        moment.reset();
    });
}

// The sanitizer build's leak check still reports what a program lost after it became another user,
// whatever fs.suid_dumpable makes of such a process (the check cannot trace a process that is not
// dumpable, and a crash handler's setting leaves it so).
TEST(SanitizedProgram, AProgramThatBecameAnotherUserKeepsItsLeakCheck) {
#ifndef VELORA_ADDRESS_SANITIZER
    GTEST_SKIP() << "leaks are checked in the sanitizer build";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options && std::string_view(options).find("detect_leaks=0") != std::string_view::npos)
        GTEST_SKIP() << "the leak check is turned off";
    TempRoot folder;
    const auto errors = folder.path() / "errors";
    const auto ended = runAsUser(0, 0, leakAsAnotherUser.program({errors.string(), "4243"}));
    ASSERT_FALSE(ended.exitCode == 20 || ended.exitCode == 21) << "no set-up: " << *ended.exitCode;
    std::ifstream file(errors);
    const std::string said{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_THAT(said, ::testing::HasSubstr("LeakSanitizer: detected memory leaks"));
    EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("fatal error")));
#endif
}

// A descriptor that work holds for a moment counts neither in a baseline nor in the later count; one
// it keeps does, also when it is kept just after a reading at the bound, and the failure tells the
// count it stayed at.
TEST(ProcessFootprint, CountsPassOverWhatIsHeldForAMomentButNotOverWhatIsKept) {
    const std::size_t baseline = settledCount(openDescriptors);
    for (const bool later : {false, true}) {
        auto work = heldFor(50ms);
        if (later)
            EXPECT_TRUE(settlesAtMost(openDescriptors, baseline));
        else
            EXPECT_EQ(settledCount(openDescriptors), baseline);
        work.join();
    }

    // Kept from just after the later count's first reading, which it passes: one reading at the
    // bound is a moment's dip, not a count that came down.
    UniqueFd keptAfterAReading;
    const auto keptLate = settlesAtMost(
        [&] {
            const std::size_t now = openDescriptors();
            if (!keptAfterAReading) keptAfterAReading = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            return now;
        },
        baseline, 1s);
    EXPECT_FALSE(keptLate);
    keptAfterAReading.reset();

    const UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const auto stayed = settlesAtMost(openDescriptors, baseline, 200ms);
    EXPECT_FALSE(stayed);
    EXPECT_THAT(stayed.message(), ::testing::EndsWith("last " + std::to_string(baseline + 1)));
}

}  // namespace
}  // namespace velora::testing

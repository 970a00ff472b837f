#include "testsupport/ChildProcess.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempRoot.h"
#include "testsupport/bus/PrivateBus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace velora::testing

// The service's stop (`--stop <pid>`): it signals only a process of its own unit's group, returns
// once that process has ended, and fails a stop that outlasts its bound.
#include "VeloraHelper/ServiceStop.h"
#include "VeloraHelper/tests/ServiceGroup.h"
#include "runtime/UniqueFd.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/HoldingChild.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace velora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cgroup of the unified hierarchy below this process's own, removed with the object; nothing
// when this machine does not let the test make one (no unified hierarchy, a read-only one, no root).
class ScopedGroup {
public:
    static std::optional<ScopedGroup> make(std::string& whyNot) {
        std::optional<fs::path> mount;
        for (const char* candidate : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
            struct statfs kind {};
            if (::statfs(candidate, &kind) == 0 && kind.f_type == CGROUP2_SUPER_MAGIC) {
                mount = candidate;
                break;
            }
        }
        const std::string own = text("/proc/self/cgroup");
        const auto line = own.find("0::/");
        if (!mount || line == std::string::npos) {
            whyNot = "no unified cgroup hierarchy";
            return std::nullopt;
        }
        const auto end = own.find('\n', line);
        const fs::path below = own.substr(line + 4, end == std::string::npos ? end : end - line - 4);
        fs::path path = *mount / below / ("velora-stop-test-" + std::to_string(::getpid()));
        if (::mkdir(path.c_str(), 0755) != 0) {
            whyNot = "a cgroup cannot be made here: " + std::system_category().message(errno);
            return std::nullopt;
        }
        return ScopedGroup(std::move(path));
    }
    ScopedGroup(ScopedGroup&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScopedGroup& operator=(ScopedGroup&&) = delete;
    ~ScopedGroup() {
        if (!path_.empty()) ::rmdir(path_.c_str());  // its processes are reaped by then
    }

    bool take(pid_t pid) const {
        std::ofstream procs(path_ / "cgroup.procs");
        procs << pid << std::flush;
        return static_cast<bool>(procs);
    }

private:
    explicit ScopedGroup(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// A process that is still there when the stop has returned: whether a signal had ended it by then.
// SIGTERM's default action marks the process for its end as the signal is sent, so a SIGKILL now
// reports which came first.
std::optional<int> endingSignal(ForkedChild& child) {
    child.signal(SIGKILL);
    return child.wait(10s).signal;
}

// The manager's record of the helper may be an old one: the number now another process's, of
// another group. Only a process of the stop's own group (the unit's) is signalled.
TEST(ServiceStop, SignalsOnlyAProcessOfItsOwnGroup) {
    const struct {
        const char* name;
        bool elsewhere;
        int endedBy;
    } cases[] = {{"in the stop's own group", false, SIGTERM}, {"in another group", true, SIGKILL}};
    if (!stopCanPlaceThisProcess()) GTEST_SKIP() << stopCannotPlaceThisProcess;
    std::string whyNot;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto group = c.elsewhere ? ScopedGroup::make(whyNot) : std::nullopt;
        if (c.elsewhere && !group) continue;
        ForkedChild child(::getuid(), ::getgid(), ChildProgram{{"sleep", "60"}});
        if (group) ASSERT_TRUE(group->take(child.pid())) << "the process could not be moved to another group";
        EXPECT_EQ(stopService(std::to_string(child.pid()), 10s), 0);
        EXPECT_EQ(endingSignal(child), c.endedBy);
    }
    if (!whyNot.empty()) GTEST_SKIP() << "a process of another group is not tried: " << whyNot;
}

// It returns once the helper has ended, however long that takes within its bound; a helper still
// running at the bound is a failed stop, answered at the bound.
TEST(ServiceStop, ReturnsOnceTheProcessHasEndedAndFailsAtItsBound) {
    if (!stopCanPlaceThisProcess()) GTEST_SKIP() << stopCannotPlaceThisProcess;
    constexpr auto bound = 1500ms;
    const struct {
        const char* name;
        const char* script;
        int status;
        bool endsBeforeTheAnswer;
    } cases[] = {
        // `wait` returns at the signal; the trap then takes its time to end. Its reader reads a pipe
        // that only the case holds open: the kill of a reader that was still being forked (which
        // keeps the shell's handler until it drops the trap) is lost, and it must not outlive the
        // case holding the test's output.
        {"a process slow to end", "trap 'kill $!; sleep 0.5; exit 0' TERM; printf x >&3; cat <&4 & wait $!", 0, true},
        {"a process that ignores SIGTERM", "trap '' TERM; printf x >&3; exec sleep 60", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        const UniqueFd idle(pipe[0]);
        const UniqueFd writer(pipe[1]);
        HoldingChild child(::getuid(), ::getgid(), ChildProgram{{"/bin/sh", "-c", c.script}, {}, {{4, idle.get()}}});
        const auto began = Clock::now();
        EXPECT_EQ(stopService(std::to_string(child.process().pid()), bound), c.status);
        const auto took = Clock::now() - began;
        // Ended by then, or still running: a wait of no time kills it and says it ran out.
        const auto ended = child.process().wait(0ms);
        if (c.endsBeforeTheAnswer) {
            EXPECT_FALSE(ended.timedOut) << "the stop returned before the process ended";
            EXPECT_EQ(ended.exitCode, 0);
            EXPECT_GE(took, 500ms);
        } else {
            EXPECT_TRUE(ended.timedOut) << "the process ended";
            EXPECT_GE(took, bound);
            EXPECT_LT(took, bound + 5s);
        }
    }
}

TEST(ServiceStop, AnswersANumberThatIsNoProcessWithoutWaiting) {
    ForkedChild ended(::getuid(), ::getgid(), ChildProgram{{"true"}});
    ASSERT_TRUE(ended.wait().succeeded());
    const struct {
        std::string pid;
        int status;
    } cases[] = {
        {"", 0},                           // the manager knows no main process: the helper has ended
        {std::to_string(ended.pid()), 0},  // ended and reaped
        {"12x", 1},
        {"0", 1},
        {"-1", 1},
        {" 1", 1},  // no number of a process
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.pid + "\"");
        EXPECT_EQ(stopService(c.pid, 30s), c.status);
    }
}

// The manager's own hierarchy decides: the unified one wherever it is mounted, else its named v1 one;
// other v1 controllers may place the same unit's processes anywhere.
TEST(ServiceStop, ComparesTheGroupsOfTheManagersOwnHierarchy) {
    const std::string hybrid =
        "12:memory:/system.slice/a.service\n1:name=systemd:/system.slice/a.service\n"
        "0::/system.slice/a.service\n";
    const struct {
        const char* name;
        std::string ours;
        std::string theirs;
        bool same;
    } cases[] = {
        {"unified, the same", "0::/system.slice/a.service\n", "0::/system.slice/a.service\n", true},
        {"unified, another unit", "0::/system.slice/a.service\n", "0::/system.slice/b.service\n", false},
        {"unified, a group below", "0::/system.slice/a.service\n", "0::/system.slice/a.service/x\n", false},
        {"unified, a prefix", "0::/system.slice/a.service\n", "0::/system.slice/a.service2\n", false},
        {"hybrid, the same", hybrid, hybrid, true},
        {"hybrid, only another controller's group differs", hybrid,
         "12:memory:/\n1:name=systemd:/system.slice/a.service\n0::/system.slice/a.service\n", true},
        {"hybrid, the unified group differs", hybrid,
         "12:memory:/system.slice/a.service\n1:name=systemd:/system.slice/a.service\n0::/user.slice\n", false},
        {"v1 only, the same", "3:cpu:/\n1:name=systemd:/system.slice/a.service\n",
         "3:cpu:/x\n1:name=systemd:/system.slice/a.service", true},
        {"v1 only, another unit", "1:name=systemd:/system.slice/a.service\n",
         "1:name=systemd:/system.slice/b.service\n", false},
        {"v1 only, the same path under a controller only", "1:name=systemd:/system.slice/a.service\n",
         "4:cpu:/system.slice/a.service\n", false},
        // A v1 system with a unified hierarchy mounted beside: every process is at its root there.
        {"v1 with a unified root, the same", "1:name=systemd:/system.slice/a.service\n0::/\n",
         "3:cpu:/x\n1:name=systemd:/system.slice/a.service\n0::/\n", true},
        {"v1 with a unified root, another unit", "1:name=systemd:/system.slice/a.service\n0::/\n",
         "1:name=systemd:/system.slice/b.service\n0::/\n", false},
        {"a unified root alone", "0::/\n", "0::/\n", false},
        // The named hierarchy's root: every process there, none a unit's.
        {"v1 at the named root", "1:name=systemd:/\n", "1:name=systemd:/\n", false},
        {"v1 at the named root with a unified root", "1:name=systemd:/\n0::/\n", "3:cpu:/x\n1:name=systemd:/\n0::/\n",
         false},
        {"v1 at the named root, theirs a unit's", "1:name=systemd:/\n0::/\n",
         "1:name=systemd:/system.slice/a.service\n0::/\n", false},
        {"no hierarchy of the manager", "4:cpu:/\n", "4:cpu:/\n", false},
        {"nothing read", "", "", false},
        {"lines without fields", "0\n::\n", "0\n::\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameServiceGroup(c.ours, c.theirs), c.same) << c.name;
        EXPECT_EQ(sameServiceGroup(c.theirs, c.ours), c.same) << c.name << ", the other way";
    }
}

// A stop that cannot place the process answers without a signal only where it is none of the unit's;
// while it may be the helper, it fails and leaves it running.
TEST(ServiceStop, SucceedsWithoutASignalOnlyForAProcessOfAnotherGroup) {
    const std::string unit = "0::/system.slice/a.service\n";
    const struct {
        const char* name;
        std::optional<std::string> ours;
        std::optional<std::string> theirs;
        int status;
        int endedBy;
    } cases[] = {
        {"its own group file unreadable", std::nullopt, unit, 1, SIGKILL},
        {"the process's group file unreadable", unit, std::nullopt, 1, SIGKILL},
        {"no group of its own", "0::/\n", unit, 1, SIGKILL},
        {"no group of its own on the named line", "1:name=systemd:/\n0::/\n", "1:name=systemd:/\n0::/\n", 1, SIGKILL},
        {"another group", unit, "0::/system.slice/b.service\n", 0, SIGKILL},
        {"the same group", unit, unit, 0, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForkedChild child(::getuid(), ::getgid(), ChildProgram{{"sleep", "60"}});
        const auto read = [&](const std::string& process) {
            const auto& text = process == "self" ? c.ours : c.theirs;
            if (!text) throw std::system_error(EACCES, std::system_category());
            return *text;
        };
        EXPECT_EQ(stopService(std::to_string(child.pid()), 10s, read), c.status);
        EXPECT_EQ(endingSignal(child), c.endedBy);
    }
}

}  // namespace
}  // namespace velora::testing

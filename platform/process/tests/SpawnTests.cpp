#include "platform/process/Spawn.h"
#include "testsupport/ChildBody.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/SystemCallFilter.h"
#include "testsupport/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velora::process {
namespace {

using namespace std::chrono_literals;

// How the child is made: clone3, or clone where a filter refuses clone3 as some containers' do.
enum class Way { clone3, cloneWhereClone3IsRefused };

const char* nameOf(Way way) {
    return way == Way::clone3 ? "clone3" : "clone";
}

Way wayNamed(const std::string& name) {
    return name == nameOf(Way::clone3) ? Way::clone3 : Way::cloneWhereClone3IsRefused;
}

// The filter of `way`, with `held` calls held for an answer.
testing::CallActions actionsOf(Way way, const std::vector<long>& held) {
    testing::CallActions actions;
    if (way == Way::cloneWhereClone3IsRefused) actions.emplace_back(SYS_clone3, testing::failWith(ENOSYS));
    for (long call : held) actions.emplace_back(call, SECCOMP_RET_USER_NOTIF);
    return actions;
}

int spawnProgram(SpawnedChild* child, const std::vector<std::string>& arguments, const SpawnOptions& options) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return spawn(child, argv[0], argv.data(), environ, options);
}

// How a spawned child ended, or nothing when it had not within 10 s; it is killed then.
std::optional<siginfo_t> endOf(const SpawnedChild& child) {
    pollfd ended{child.pidfd.get(), POLLIN, 0};
    const bool done = ::poll(&ended, 1, 10'000) == 1;
    if (!done) ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
    return done ? std::optional(info) : std::nullopt;
}

// A pipe's two ends, parked above any number a case asks for.
struct ParkedPipe {
    UniqueFd read, write;
};

ParkedPipe parkedPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    const UniqueFd read(ends[0]), write(ends[1]);
    return {UniqueFd(::fcntl(read.get(), F_DUPFD_CLOEXEC, 20)), UniqueFd(::fcntl(write.get(), F_DUPFD_CLOEXEC, 20))};
}

// `fd` at `number`, as a caller's descriptor is: close-on-exec.
UniqueFd at(int number, const UniqueFd& fd) {
    return UniqueFd(::dup3(fd.get(), number, O_CLOEXEC));
}

// In a fresh copy of the test program whose descriptors 0, 1 and 2 are closed, as a daemon's may be:
// spawns a shell with its streams where the arguments say (input, output, error: "null", a number
// the caller's pipe end sits at, or for the input "inherit", this process's 0 being a pipe's end),
// and tells by its exit whether the shell ran and wrote where it was told; or, with "missing" last,
// a program that is not there, and tells whether the spawn said so.
const testing::ChildBody spawnWithStandardStreamsClosed(
    "process.spawn-with-standard-streams-closed", [](const testing::ChildBody::Arguments& arguments) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::close(fd);
        const std::string& input = arguments.at(0);
        const std::string& output = arguments.at(1);
        const std::string& error = arguments.at(2);
        ParkedPipe in = parkedPipe(), out = parkedPipe(), err = parkedPipe();
        if (!in.write || !out.read || !err.read || ::write(in.write.get(), "hello\n", 6) != 6) return 20;
        in.write.reset();
        const bool inherit = input == "inherit";
        // This process's own standard input is open across an exec, as one is.
        UniqueFd inputEnd = input == "null" ? UniqueFd()
                            : inherit       ? UniqueFd(::dup2(in.read.get(), STDIN_FILENO))
                                            : at(std::stoi(input), in.read);
        UniqueFd outputEnd = output == "null" ? UniqueFd() : at(std::stoi(output), out.write);
        const bool shared = error != "null" && error == output;
        UniqueFd errorEnd = error == "null" || shared ? UniqueFd() : at(std::stoi(error), err.write);
        in.read.reset();
        out.write.reset();
        err.write.reset();
        const SpawnOptions options{.input = inherit    ? -1
                                            : inputEnd ? inputEnd.get()
                                                       : -1,
                                   .inheritInput = inherit,
                                   .output = outputEnd ? outputEnd.get() : -1,
                                   .error = shared     ? outputEnd.get()
                                            : errorEnd ? errorEnd.get()
                                                       : -1};
        SpawnedChild child;
        if (arguments.at(3) == "missing") {
            // Its exec's error comes back all the same, and no child is left.
            const bool reported = spawnProgram(&child, {"/nonexistent/program"}, options) == ENOENT;
            return reported && ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? 0 : 15;
        }
        if (spawnProgram(&child, {"/bin/sh", "-c", "read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 7"},
                         options) != 0)
            return 11;
        // The caller's descriptors stay open in the caller: closed here so that the pipes end with the shell.
        inputEnd.reset();
        outputEnd.reset();
        errorEnd.reset();
        const auto ended = endOf(child);
        if (!ended || ended->si_code != CLD_EXITED || ended->si_status != 7) return 12;
        const std::string line = input == "null" ? "" : "hello";
        const std::string outputText = testing::readToEnd(out.read.get()),
                          errorText = testing::readToEnd(err.read.get());
        if (shared) return outputText == "out:" + line + "\nerr:" + line + "\n" && errorText.empty() ? 0 : 13;
        if (outputText != (output == "null" ? "" : "out:" + line + "\n")) return 13;
        return errorText == (error == "null" ? "" : "err:" + line + "\n") ? 0 : 14;
    });

// A process that closed its standard streams still runs its programs, with their streams as asked:
// what spawn makes for itself never sits at 0, 1 or 2, and a caller's descriptor there is not lost
// to another stream placed over it.
TEST(Spawn, WithTheCallersStandardStreamsClosedTheProgramRunsWithItsStreamsAsAsked) {
    const struct {
        const char* what;
        const char *input, *output, *error;
        const char* program = "run";
    } cases[] = {
        {"each on the null device", "null", "null", "null"},
        {"each a pipe above the standard streams", "10", "11", "12"},
        {"each a pipe at its own number", "0", "1", "2"},
        {"output and error at each other's number", "null", "2", "1"},
        {"each at another stream's number", "1", "2", "0"},
        {"output and error one descriptor at 0", "null", "0", "0"},
        {"the input inherited, output and error swapped", "inherit", "2", "1"},
        {"a missing program, each on the null device", "null", "null", "null", "missing"},
        {"a missing program, each a pipe at its own number", "0", "1", "2", "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ended = testing::runAsUser(
            ::geteuid(), ::getegid(), spawnWithStandardStreamsClosed.program({c.input, c.output, c.error, c.program}));
        EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal.value_or(0)
                                     << " (11: the spawn failed; 12: the program did not run; 13: its output is "
                                        "not where it belongs; 14: nor its errors; 15: the missing program's "
                                        "error was not reported, or a child is left; 20: no set-up)";
    }
}

// In a fresh copy of the test program, with a single thread: spawns a copy of a program
// (`arguments[0]`) while only `arguments[1]` descriptors are free, the way `arguments[3]` says, and
// tells by its exit what came of it. Its exec is seen as an open of the program's file, however soon
// the program is killed. A process descriptor made apart from the child (pidfd_open) is held until
// the program ran, or 5 s passed, before it is made, so a program that could run before its
// descriptor was made is seen to every time.
const testing::ChildBody spawnShortOfDescriptors(
    "process.spawn-short-of-descriptors", [](const testing::ChildBody::Arguments& arguments) {
        const std::string program = arguments.at(0);
        const int free = std::stoi(arguments.at(1));
        const bool shouldStart = arguments.at(2) == "start";
        const UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!opens || ::inotify_add_watch(opens.get(), program.c_str(), IN_OPEN) < 0) return 20;
        int outcome = 20;
        testing::underFilter(
            actionsOf(wayNamed(arguments.at(3)), {SYS_pidfd_open}),
            [&] {
                const rlimit limit{64, 64};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
                // Every slot below the limit taken, then the highest few given back.
                std::vector<UniqueFd> taken;
                for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));)
                    taken.push_back(std::move(fd));
                if (errno != EMFILE || static_cast<int>(taken.size()) < free) return;
                taken.resize(taken.size() - static_cast<std::size_t>(free));
                SpawnedChild child;
                const int error = spawnProgram(&child, {program}, SpawnOptions{});
                outcome = (error == 0) != shouldStart ? 10 : 0;
                if (outcome == 0 && shouldStart && !endOf(child)) outcome = 13;
                if (outcome == 0 && !shouldStart && error != EMFILE) outcome = 13;
                if (outcome == 0 && !shouldStart && (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD))
                    outcome = 12;
            },
            [&](const seccomp_notif&) {
                pollfd ran{opens.get(), POLLIN, 0};
                ::poll(&ran, 1, 5'000);
                return 0;
            });
        if (outcome != 0) return outcome;
        alignas(inotify_event) char events[4096];
        const bool ran = ::read(opens.get(), events, sizeof events) > 0;
        return ran == shouldStart ? 0 : 11;
    });

// Wherever a spawn runs out of descriptors, its process descriptor among them, it fails with that
// error before the program runs, and leaves no child: a caller short of descriptors may try again
// later knowing that nothing of the call happened.
TEST(Spawn, ShortOfDescriptorsAtAnyStepRunsNothingAndLeavesNoChild) {
    struct Case {
        int free;
        const char* what;
        bool starts;
    };
    const Case cases[] = {
        {0, "the null device", false},
        {1, "the report's pipe", false},
        {2, "the report's pipe, one short", false},
        {3, "the process descriptor", false},
        {4, "enough", true},
    };
    for (const Way way : {Way::clone3, Way::cloneWhereClone3IsRefused}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(nameOf(way)) + ": " + c.what);
            testing::TempRoot folder;
            const auto program = folder.path() / "true";
            std::filesystem::copy_file("/bin/true", program);
            const auto ended =
                testing::runAsUser(::geteuid(), ::getegid(),
                                   spawnShortOfDescriptors.program({program.string(), std::to_string(c.free),
                                                                    c.starts ? "start" : "fail", nameOf(way)}));
            EXPECT_EQ(ended.exitCode, 0)
                << "signal " << ended.signal.value_or(0)
                << " (10: started or not against the count; 11: the program ran, or did not when it should; 12: a "
                   "child is left; 13: another error; 20: no set-up)";
        }
    }
}

constexpr std::size_t spawnsAtOnce = 4;

// Where a spawn in flight is held: before its child's program (its exec, or a process descriptor made
// apart from the child), or where a bound child arms its death signal.
enum class Hold { program, deathSignal };

// The forked parent of the test below: spawns /bin/true on several threads at once, bound to it by
// a death signal when `bound`, under a filter that holds the calls of `hold`. Writes the filter's
// listener's number to `told`, then waits to be killed.
[[noreturn]] void spawnOnThreadsAtOnce(Way way, bool bound, Hold hold, int told) {
    const UniqueFd listener = testing::filterThisThread(actionsOf(
        way, hold == Hold::program ? std::vector<long>{SYS_execve, SYS_pidfd_open} : std::vector<long>{SYS_prctl}));
    const int number = listener.get();
    if (::write(told, &number, sizeof number) != sizeof number) ::_exit(1);
    std::vector<std::thread> spawning;
    for (std::size_t i = 0; i < spawnsAtOnce; ++i)
        spawning.emplace_back([bound] {
            SpawnedChild child;
            spawnProgram(&child, {"/bin/true"},
                         SpawnOptions{.deathSignal = bound ? std::optional(SIGTERM) : std::nullopt});
        });
    for (;;) ::pause();
}

// In a fresh copy of the test program that adopts the orphans of its children: forks a parent that
// spawns on several threads at once (`arguments[0]` says the way, `arguments[1]` whether bound,
// `arguments[2]` where each spawn is held: "program", or "death-signal" as a bound child arms it),
// kills it once every spawn is held after its child was made and before the program runs, and then
// lets the held calls go on. Tells by its exit whether each orphan ended of itself: a plain one by
// running its program, a bound one by its death signal, or where it armed that signal only after
// its parent's death, by ending before its program.
const testing::ChildBody killedWhileSpawning(
    "process.killed-while-spawning", [](const testing::ChildBody::Arguments& arguments) {
        const Way way = wayNamed(arguments.at(0));
        const bool bound = arguments.at(1) == "bound";
        const Hold hold = arguments.at(2) == "death-signal" ? Hold::deathSignal : Hold::program;
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 20;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return 20;
        UniqueFd toldRead(ends[0]), toldWrite(ends[1]);
        const pid_t parent = ::fork();
        if (parent < 0) return 20;
        if (parent == 0) spawnOnThreadsAtOnce(way, bound, hold, toldWrite.get());
        const UniqueFd parentPidfd(static_cast<int>(::syscall(SYS_pidfd_open, parent, 0)));
        pollfd told{toldRead.get(), POLLIN, 0};
        int number = -1;
        const bool heard = ::poll(&told, 1, 10'000) == 1 && ::read(toldRead.get(), &number, sizeof number) > 0;
        const UniqueFd listener(heard ? static_cast<int>(::syscall(SYS_pidfd_getfd, parentPidfd.get(), number, 0))
                                      : -1);
        // Each spawn in flight is held once: in its child's exec, or where its parent makes the process
        // descriptor of a child that exists; or where its child arms the death signal. Any other
        // prctl (a sanitizer's, say) goes on at once.
        std::vector<seccomp_notif> held;
        while (listener && held.size() < spawnsAtOnce) {
            pollfd ready{listener.get(), POLLIN, 0};
            seccomp_notif call{};
            if (::poll(&ready, 1, 10'000) != 1 || ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) break;
            if (call.data.nr == SYS_prctl && call.data.args[0] != PR_SET_PDEATHSIG) {
                seccomp_notif_resp response{
                    .id = call.id, .val = 0, .error = 0, .flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE};
                ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &response);
                continue;
            }
            held.push_back(call);
        }
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        if (!listener) return 20;
        if (held.size() < spawnsAtOnce) return 11;
        std::vector<UniqueFd> orphans;
        for (const auto& call : held) {
            seccomp_notif_resp response{.id = call.id, .val = 0, .error = 0, .flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE};
            ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &response);
            const auto child = static_cast<pid_t>(call.data.nr == SYS_pidfd_open ? call.data.args[0] : call.pid);
            orphans.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        }
        int outcome = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (const auto& orphan : orphans) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ended{orphan.get(), POLLIN, 0};
            if (::poll(&ended, 1, static_cast<int>(std::max(left.count(), 0L))) != 1) {
                ::syscall(SYS_pidfd_send_signal, orphan.get(), SIGKILL, nullptr, 0);
                outcome = 12;
            }
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(orphan.get()), &info, WEXITED);
            const bool asBound = hold == Hold::deathSignal ? info.si_code == CLD_EXITED && info.si_status == 127
                                                           : info.si_code == CLD_KILLED && info.si_status == SIGTERM;
            const bool ran = info.si_code == CLD_EXITED && info.si_status == 0;
            if (outcome == 0 && !(bound ? asBound : ran)) outcome = 13;
        }
        return outcome;
    });

// A process killed while several of its threads spawn leaves no child waiting before its program:
// each child goes on by itself, whatever its siblings inherited. A plain one runs its program, one
// bound to its parent ends by its death signal; one whose parent died before it armed that signal,
// which then never comes, ends before its program all the same.
TEST(Spawn, AParentKilledWhileItsThreadsSpawnLeavesNoChildWaitingBeforeItsProgram) {
    const struct {
        const char* what;
        bool bound;
        const char* hold;
    } cases[] = {
        {"plain", false, "program"},
        {"bound", true, "program"},
        {"bound, the parent killed before the death signal is armed", true, "death-signal"},
    };
    for (const Way way : {Way::clone3, Way::cloneWhereClone3IsRefused}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(nameOf(way)) + ", " + c.what);
            const auto ended =
                testing::runAsUser(::geteuid(), ::getegid(),
                                   killedWhileSpawning.program({nameOf(way), c.bound ? "bound" : "plain", c.hold}));
            EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal.value_or(0)
                                         << " (11: not every spawn was held in 10 s; 12: a child was still there "
                                            "10 s later; 13: a child ended otherwise; 20: no set-up)";
        }
    }
}

}  // namespace
}  // namespace velora::process

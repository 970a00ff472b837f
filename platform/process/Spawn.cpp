#include "platform/process/Spawn.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "runtime/UniqueFd.h"

namespace velora::process {
namespace {

// Tells the parent why the program did not start.
[[noreturn]] void fail(int report, int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Puts `fd` at `target` for the program, open across its exec.
void place(int report, int fd, int target) {
    if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) != target) fail(report, errno);
}

// `fd` moved above the standard streams' numbers, which a process that closed them hands out first:
// there a stream placed in the child would close it before the exec.
UniqueFd aboveStandardStreams(UniqueFd fd) {
    if (!fd || fd.get() > STDERR_FILENO) return fd;
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// A child of the calling thread with its process descriptor in `pidfd`, made in one call that makes
// neither when the descriptor cannot be made. Returns as fork does.
pid_t cloneWithProcessDescriptor(int* pidfd) {
    clone_args arguments{};
    arguments.flags = CLONE_PIDFD;
    arguments.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
    arguments.exit_signal = SIGCHLD;
    const long child = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (child >= 0 || errno != ENOSYS) return static_cast<pid_t>(child);
    // Filters that cannot look into clone3's arguments refuse it (container runtimes, sandboxes);
    // clone takes the same flag and puts the descriptor where its parent-tid argument points.
    return static_cast<pid_t>(::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, pidfd, nullptr, nullptr));
}

// The cloned child: only raw system calls, async-signal-safe and blind to the thread data it copied
// from its parent's thread, and nothing allocated. `streams` are the sources of its standard
// streams, -1 where it keeps what it has; `report` is the pipe's end that closes with the exec.
[[noreturn]] void runChild(pid_t parent, int report, int (&streams)[3], const char* path, char* const argv[],
                           char* const envp[], const SpawnOptions& options) {
    if (options.deathSignal) {
        if (::prctl(PR_SET_PDEATHSIG, *options.deathSignal) != 0) fail(report, errno);
        // The parent may have ended before the signal was armed: then nobody would send it.
        if (::getppid() != parent) ::_exit(127);
    }
    if (options.ownGroup && ::setpgid(0, 0) != 0) fail(report, errno);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP})
        if (::sigaction(signal, &standard, nullptr) != 0) fail(report, errno);
    sigset_t empty;
    sigemptyset(&empty);
    if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail(report, errno);
    // A caller's descriptor at another stream's number would be gone by its turn: it moves above them
    // first. One at its own number stays, as no other stream is placed there.
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        int& source = streams[target];
        if (source < 0 || source > STDERR_FILENO || source == target) continue;
        if ((source = ::fcntl(source, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0) fail(report, errno);
    }
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target)
        if (streams[target] >= 0) place(report, streams[target], target);
    // Nothing else reaches the program, whether close-on-exec or not; marked rather than closed, so
    // that a descriptor to run (a path under /proc/self/fd) and the report stay open up to the exec.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(report, errno);
    ::execve(path, argv, envp);
    fail(report, errno);
}

}  // namespace

int spawn(SpawnedChild* spawned, const char* path, char* const argv[], char* const envp[],
          const SpawnOptions& options) {
    // Made before the clone: the child may not allocate or take locks.
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return errno;
    // The child's end closes with the exec; before, the child writes to it why the program did not
    // start.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    UniqueFd reportRead(ends[0]);
    UniqueFd reportWrite = aboveStandardStreams(UniqueFd(ends[1]));
    if (!reportWrite) return errno;
    int streams[3] = {options.inheritInput ? -1
                      : options.input >= 0 ? options.input
                                           : null.get(),
                      options.output >= 0 ? options.output : null.get(),
                      options.error >= 0 ? options.error : null.get()};
    const pid_t parent = ::getpid();
    int pidfd = -1;
    // Neither fork handlers, which the child, about to exec, has no use for, nor a moment where the
    // child runs without its descriptor here.
    const pid_t child = cloneWithProcessDescriptor(&pidfd);
    if (child < 0) return errno;
    if (child == 0) runChild(parent, reportWrite.get(), streams, path, argv, envp, options);

    UniqueFd processDescriptor(pidfd);
    reportWrite.reset();
    if (!processDescriptor) {
        // A kernel too old to know the flag made the child without it.
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return ENOSYS;
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == sizeof error) {
        // Until it is reaped here its id is its own, so nothing else is waited for.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    spawned->pid = child;
    spawned->pidfd = std::move(processDescriptor);
    return 0;
}

}  // namespace velora::process

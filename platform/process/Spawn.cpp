#include "platform/process/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "runtime/UniqueFd.h"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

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

// The forked child: only async-signal-safe calls, nothing allocated. `report` is its end of the
// socket pair, `parentEnd` the parent's, which it closes so that the parent's end alone holds it.
[[noreturn]] void runChild(pid_t parent, int parentEnd, int report, int null, const char* path, char* const argv[],
                           char* const envp[], const SpawnOptions& options) {
    ::close(parentEnd);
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
    if (!options.inheritInput) place(report, options.input >= 0 ? options.input : null, STDIN_FILENO);
    place(report, options.output >= 0 ? options.output : null, STDOUT_FILENO);
    place(report, options.error >= 0 ? options.error : null, STDERR_FILENO);
    // Nothing else reaches the program, whether close-on-exec or not; marked rather than closed, so
    // that a descriptor to run (a path under /proc/self/fd) and the report stay open up to the exec.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(report, errno);
    // The parent's word that it holds the process descriptor; none when it could not make one, or
    // is gone.
    char go = 0;
    ssize_t got;
    while ((got = ::read(report, &go, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) ::_exit(127);
    ::execve(path, argv, envp);
    fail(report, errno);
}

}  // namespace

int spawn(SpawnedChild* spawned, const char* path, char* const argv[], char* const envp[],
          const SpawnOptions& options) {
    // Made before the fork: the child may not allocate or take locks.
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return errno;
    // Both ways: the parent tells the child to run the program, the child tells why it did not.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    UniqueFd parentEnd(ends[0]), childEnd(ends[1]);
    const pid_t parent = ::getpid();
    // Without the fork handlers of this process's libraries, which the child, about to exec, has no
    // use for.
    const pid_t child = ::_Fork();
    if (child < 0) return errno;
    if (child == 0) runChild(parent, parentEnd.get(), childEnd.get(), null.get(), path, argv, envp, options);

    // The child cannot be reaped by anyone but this process, so its id stays its own until then. Made
    // before the child's end is closed here, so it never depends on the slot that close frees, which
    // another thread may take first.
    UniqueFd pidfd(pidfd_open(child, 0));
    if (!pidfd) {
        const int error = errno;
        // Still waiting for its word: nothing of the program ran.
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    // The child's end closes with the exec: nothing read then means the program runs.
    childEnd.reset();
    const char go = 1;
    // A child that failed before it waited has ended: its report is read all the same.
    while (::send(parentEnd.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(parentEnd.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == sizeof error) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    spawned->pid = child;
    spawned->pidfd = std::move(pidfd);
    return 0;
}

}  // namespace velora::process

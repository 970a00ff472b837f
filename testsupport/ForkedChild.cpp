#include "testsupport/ForkedChild.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace velora::testing {
namespace {

int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

[[noreturn]] void runChild(uid_t uid, gid_t gid, const std::function<int()>& body) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test process may block signals for its own signalfd; the child starts clean.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(125);
    }
    int code = 1;
    try {
        code = body();
    } catch (...) {
        code = 1;
    }
    ::_exit(code);
}

}  // namespace

ForkedChild::ForkedChild(uid_t uid, gid_t gid, std::function<int()> body) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) runChild(uid, gid, body);
    pidfd_ = openPidfd(pid_);
}

ForkedChild::~ForkedChild() {
    if (!exit_) {
        signal(SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

void ForkedChild::signal(int signo) const {
    if (!exit_) ::kill(pid_, signo);
}

ChildExit ForkedChild::wait(std::chrono::milliseconds timeout) {
    if (exit_) return *exit_;
    ChildExit result;
    if (pidfd_ >= 0) {
        pollfd pfd{pidfd_, POLLIN, 0};
        int ready = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = ::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            result.timedOut = true;
            ::kill(pid_, SIGKILL);
        }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    exit_ = result;
    return result;
}

ChildExit runAsUser(uid_t uid, gid_t gid, std::function<int()> body, std::chrono::milliseconds timeout) {
    ForkedChild child(uid, gid, std::move(body));
    return child.wait(timeout);
}

}  // namespace velora::testing

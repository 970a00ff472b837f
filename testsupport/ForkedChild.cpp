#include "testsupport/ForkedChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "testsupport/ProcessFootprint.h"

extern char** environ;

namespace velora::testing {
namespace {

int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Who the child becomes, decided before the fork.
struct Credentials {
    uid_t uid;
    gid_t gid;
    pid_t parent = ::getpid();
    bool change = ::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid;
};

// Raw system calls only: glibc's set*id wrappers signal every thread the parent had, and the
// sanitizers' wrappers may take locks another thread held at the fork.
bool becomeUser(const Credentials& who) {
    const std::uint64_t noSignals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof noSignals);
    // Changing groups needs root in effect: a process whose real or saved id is root takes it back
    // (for anyone else this fails and changes nothing).
    if (who.change) ::syscall(SYS_setresuid, -1, 0, -1);
    if (who.change &&
        (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0 ||
         ::syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0)) {
        return false;
    }
    // After the change of user, which clears it.
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    return ::getppid() == who.parent;
}

std::string inPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return program;
}

// The exec of a child program, laid out whole before the fork.
class Launch {
public:
    explicit Launch(const ChildProgram& program) : argv_(program.argv), moves_(program.descriptors) {
        if (argv_.empty()) throw std::invalid_argument("a child program needs argv[0]");
        path_ = inPath(argv_.front());
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view variable(*entry);
            const auto name = variable.substr(0, variable.find('='));
            const bool replaced =
                std::any_of(program.environment.begin(), program.environment.end(),
                            [&](const std::string& set) { return set.substr(0, set.find('=')) == name; });
            if (!replaced) environment_.emplace_back(variable);
        }
        environment_.insert(environment_.end(), program.environment.begin(), program.environment.end());
        for (auto& argument : argv_) argvPointers_.push_back(argument.data());
        argvPointers_.push_back(nullptr);
        for (auto& variable : environment_) environmentPointers_.push_back(variable.data());
        environmentPointers_.push_back(nullptr);
        for (const auto& [target, source] : moves_) floor_ = std::max(floor_, target + 1);
        parked_.resize(moves_.size());
    }

    // In the child: async-signal-safe calls only.
    [[noreturn]] void exec() {
        // Every source first moves above every target, so no move overwrites a later one's source.
        for (std::size_t i = 0; i < moves_.size(); ++i) {
            parked_[i] = ::fcntl(moves_[i].second, F_DUPFD_CLOEXEC, floor_);
            if (parked_[i] < 0) ::_exit(127);
        }
        for (std::size_t i = 0; i < moves_.size(); ++i) {
            if (::dup2(parked_[i], moves_[i].first) < 0) ::_exit(127);
        }
        ::execve(path_.c_str(), argvPointers_.data(), environmentPointers_.data());
        ::_exit(127);
    }

private:
    std::vector<std::string> argv_;
    std::vector<std::string> environment_;
    std::vector<char*> argvPointers_;
    std::vector<char*> environmentPointers_;
    std::vector<std::pair<int, int>> moves_;
    std::vector<int> parked_;
    std::string path_;
    int floor_ = 3;
};

// The threads of the test process, once a thread just joined has left it: a joined thread is
// listed until the system has released it, a moment after the join.
std::size_t soleThread() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::size_t threads = runningThreads();
    while (threads != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threads = runningThreads();
    }
    return threads;
}

}  // namespace

ForkedChild::ForkedChild(uid_t uid, gid_t gid, const ChildProgram& program) {
    const Credentials who{uid, gid};
    Launch launch(program);
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        if (!becomeUser(who)) ::_exit(125);
        launch.exec();
    }
    started();
}

ForkedChild::ForkedChild(uid_t uid, gid_t gid, std::function<int()> body) {
    const Credentials who{uid, gid};
    if (const std::size_t threads = soleThread(); threads != 1) {
        throw std::logic_error("the test process runs " + std::to_string(threads) +
                               " threads, so a forked child may only exec: give it a program (a ChildBody runs "
                               "test code in a fresh copy of the test program)");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        if (!becomeUser(who)) ::_exit(125);
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    started();
}

// Without its descriptor the wait would have no bound: such a child is ended at once.
void ForkedChild::started() {
    pidfd_.reset(openPidfd(pid_));
    if (!pidfd_) {
        const int error = errno;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
}

ForkedChild::~ForkedChild() {
    if (!exit_) {
        signal(SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

void ForkedChild::signal(int signo) const {
    if (!exit_) ::kill(pid_, signo);
}

ChildExit ForkedChild::wait(std::chrono::milliseconds timeout) {
    if (exit_) return *exit_;
    ChildExit result;
    pollfd pfd{pidfd_.get(), POLLIN, 0};
    int ready = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        result.timedOut = true;
        ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    exit_ = result;
    return result;
}

ChildExit runAsUser(uid_t uid, gid_t gid, const ChildProgram& program, std::chrono::milliseconds timeout) {
    ForkedChild child(uid, gid, program);
    return child.wait(timeout);
}

ChildExit runAsUser(uid_t uid, gid_t gid, std::function<int()> body, std::chrono::milliseconds timeout) {
    ForkedChild child(uid, gid, std::move(body));
    return child.wait(timeout);
}

}  // namespace velora::testing

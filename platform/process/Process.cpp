#include "platform/process/Process.h"

#include "platform/process/ParentBoundSpawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <thread>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace velora::process {
namespace {

// posix_spawn's attributes and file actions, released on every path.
class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    int configure(bool inheritInput, int standardInput, int standardOutput, int standardError, bool ownGroup) {
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, signal);
        if (int error = posix_spawnattr_setsigmask(&attributes_, &empty)) return error;
        if (int error = posix_spawnattr_setsigdefault(&attributes_, &defaults)) return error;
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (ownGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            if (int error = posix_spawnattr_setpgroup(&attributes_, 0)) return error;
        }
        if (int error = posix_spawnattr_setflags(&attributes_, flags)) return error;
        if (standardInput >= 0) {
            if (int error = posix_spawn_file_actions_adddup2(&actions_, standardInput, STDIN_FILENO)) return error;
        } else if (!inheritInput) {
            if (int error = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
                return error;
        }
        if (standardOutput >= 0) {
            if (int error = posix_spawn_file_actions_adddup2(&actions_, standardOutput, STDOUT_FILENO)) return error;
        } else if (int error = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) {
            return error;
        }
        if (standardError >= 0) return posix_spawn_file_actions_adddup2(&actions_, standardError, STDERR_FILENO);
        return posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

std::shared_ptr<Process> Process::make(std::filesystem::path executable, std::vector<std::string> arguments) {
    std::string name = executable.string();
    return std::shared_ptr<Process>(
        new Process(std::move(executable), std::move(name), UniqueFd(), std::move(arguments)));
}

std::shared_ptr<Process> Process::make(UniqueFd executable, std::string name, std::vector<std::string> arguments) {
    // The path through which the kernel executes an open descriptor, as fexecve does; it resolves in
    // the child before close-on-exec descriptors are closed.
    std::filesystem::path path = "/proc/self/fd/" + std::to_string(executable.get());
    return std::shared_ptr<Process>(
        new Process(std::move(path), std::move(name), std::move(executable), std::move(arguments)));
}

Process::Process(std::filesystem::path path, std::string name, UniqueFd executable, std::vector<std::string> arguments)
    : path_(std::move(path)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

void Process::setStandardError(UniqueFd writeEnd) {
    standardError_ = std::move(writeEnd);
}

void Process::setStandardOutput(UniqueFd writeEnd) {
    standardOutput_ = std::move(writeEnd);
}

void Process::setStandardInput(UniqueFd readEnd) {
    standardInput_ = std::move(readEnd);
}

void Process::setTerminationHandler(TerminationHandler handler) {
    handler_ = std::move(handler);
}

void Process::launch() {
    if (launched_) throw std::logic_error("Process launched twice");
    if (parentDeathSignal_ && (standardInput_ || ownGroup_))
        throw std::logic_error("a child bound to its parent takes no standard input or group of its own");
    launched_ = true;

    SpawnSettings settings;
    int error =
        settings.configure(inheritInput_, standardInput_.get(), standardOutput_.get(), standardError_.get(), ownGroup_);

    std::vector<std::string> argv;
    argv.reserve(arguments_.size() + 1);
    argv.push_back(name_);
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    std::vector<char*> environment;
    if (environment_) {
        for (auto& entry : *environment_) environment.push_back(entry.data());
        environment.push_back(nullptr);
    }

    pid_t pid = 0;
    char* const* envp = environment_ ? environment.data() : environ;
    if (error == 0 && parentDeathSignal_)
        error = spawnBoundToParent(&pid, path_.c_str(), pointers.data(), envp,
                                   {inheritInput_, standardOutput_.get(), standardError_.get()}, *parentDeathSignal_);
    else if (error == 0)
        error = posix_spawn(&pid, path_.c_str(), settings.actions(), settings.attributes(), pointers.data(), envp);
    executable_.reset();
    standardError_.reset();
    standardOutput_.reset();
    standardInput_.reset();
    if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn");

    // The child cannot be reaped by anyone but us, so its pid stays valid for pidfd_open.
    UniqueFd pidfd(pidfd_open(pid, 0));
    if (!pidfd) {
        int openError = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::system_error(openError, std::generic_category(), "pidfd_open");
    }
    {
        std::lock_guard guard(lock_);
        pidfd_ = std::move(pidfd);
        pid_ = pid;
    }
    running_ = true;
    std::thread(&Process::reap, shared_from_this()).detach();
}

void Process::reap(std::shared_ptr<Process> self) {
    int pidfd;
    {
        std::lock_guard guard(self->lock_);
        pidfd = self->pidfd_.get();
    }
    // The reaper's wait ends only with the child; the child can always be killed, which ends it.
    pollfd entry{pidfd, POLLIN, 0};
    if (self->timeLimit_) {
        auto deadline = std::chrono::steady_clock::now() + *self->timeLimit_;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                self->kill();
                break;
            }
            int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
            if (ready > 0) break;
        }
    }
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    siginfo_t info{};
    {
        // The child has ended, so this does not wait; no signal goes out between the reaping and
        // the descriptor's end.
        std::lock_guard guard(self->lock_);
        while (::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED) < 0 && errno == EINTR) {
        }
        self->pidfd_.reset();
    }
    bool signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    self->signaled_ = signaled;
    self->status_ = info.si_status;
    self->running_ = false;
    if (self->handler_) self->handler_(*self);
}

void Process::sendSignal(int signal) {
    std::lock_guard guard(lock_);
    if (!pidfd_) return;
    // Until the reaper has waited for it, the child (a zombie at worst) keeps its id, and with it
    // its group's: the group cannot be another's yet.
    if (ownGroup_)
        ::kill(-pid_, signal);
    else
        pidfd_send_signal(pidfd_.get(), signal, nullptr, 0);
}

void Process::terminate() {
    sendSignal(SIGTERM);
}

void Process::kill() {
    sendSignal(SIGKILL);
}

}  // namespace velora::process

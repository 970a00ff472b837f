#include "platform/process/Process.h"

#include "platform/process/ParentBoundSpawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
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
    UniqueFd killed(pidfd ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
    if (!pidfd || !killed) {
        int openError = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::system_error(openError, std::generic_category(), pidfd ? "eventfd" : "pidfd_open");
    }
    {
        std::lock_guard guard(lock_);
        pidfd_ = std::move(pidfd);
        killed_ = std::move(killed);
        pid_ = pid;
    }
    running_ = true;
    std::thread(&Process::reap, shared_from_this()).detach();
}

void Process::reap(std::shared_ptr<Process> self) {
    using Clock = std::chrono::steady_clock;
    int pidfd;
    int killed;
    {
        std::lock_guard guard(self->lock_);
        pidfd = self->pidfd_.get();
        killed = self->killed_.get();
    }
    std::optional<Clock::time_point> limit;
    if (self->timeLimit_) limit = Clock::now() + *self->timeLimit_;
    // Waits for the child's end, and meanwhile for its time limit and for the end of the grace of
    // a kill, whichever comes first.
    pollfd entries[2] = {{pidfd, POLLIN, 0}, {killed, POLLIN, 0}};
    for (;;) {
        std::optional<Clock::time_point> givenUpAt;
        {
            std::lock_guard guard(self->lock_);
            if (self->killedAt_ && !self->reported_) givenUpAt = *self->killedAt_ + self->killGrace_;
        }
        std::optional<Clock::time_point> next = limit;
        if (givenUpAt && (!next || *givenUpAt < *next)) next = givenUpAt;
        int timeout = -1;
        if (next) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1'000'000));
        }
        int ready = ::poll(entries, 2, timeout);
        if (ready < 0 && errno != EINTR) break;  // only the blocking wait below is left
        if (ready > 0 && entries[0].revents != 0) break;
        if (ready > 0 && entries[1].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] auto drained = ::read(killed, &count, sizeof count);
        }
        const auto now = Clock::now();
        if (limit && now >= *limit) {
            limit.reset();
            self->kill();
        }
        if (givenUpAt && now >= *givenUpAt) self->reportEnd(SIGKILL, true);
    }
    siginfo_t info{};
    {
        // The child has ended, so this does not wait; no signal goes out between the reaping and
        // the descriptor's end.
        std::lock_guard guard(self->lock_);
        while (::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED) < 0 && errno == EINTR) {
        }
        self->pidfd_.reset();
        self->killed_.reset();
    }
    self->reportEnd(info.si_status, info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

void Process::reportEnd(int status, bool signaled) {
    if (reported_.exchange(true)) return;
    signaled_ = signaled;
    status_ = status;
    running_ = false;
    if (handler_) handler_(*this);
}

void Process::sendSignal(int signal) {
    std::lock_guard guard(lock_);
    if (!pidfd_) return;
    // Until the reaper has waited for it, the child (a zombie at worst) keeps its id, and with it
    // its group's: the group cannot be another's yet. The descriptor reaches the child also when it
    // has moved itself into another group.
    if (ownGroup_) ::kill(-pid_, signal);
    pidfd_send_signal(pidfd_.get(), signal, nullptr, 0);
    if (signal != SIGKILL || killedAt_) return;
    killedAt_ = std::chrono::steady_clock::now();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto noted = ::write(killed_.get(), &one, sizeof one);
}

void Process::terminate() {
    sendSignal(SIGTERM);
}

void Process::kill() {
    sendSignal(SIGKILL);
}

}  // namespace velora::process

#include "platform/process/Process.h"

#include "platform/process/ParentBoundSpawn.h"
#include "runtime/SerialQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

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

    // `executable` is the descriptor to run, or -1 to run a path; `program` is then set to the path
    // that runs it.
    int configure(bool inheritInput, int standardInput, int standardOutput, int standardError, bool ownGroup,
                  int executable, std::string& program) {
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
        if (standardError >= 0) {
            if (int error = posix_spawn_file_actions_adddup2(&actions_, standardError, STDERR_FILENO)) return error;
        } else if (int error = posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) {
            return error;
        }
        // Every other descriptor closes, whether close-on-exec or not. A descriptor to run is first
        // opened again as descriptor 3, close-on-exec: the kernel opens the program through it
        // before the exec closes it, as fexecve does.
        int keep = STDERR_FILENO + 1;
        if (executable >= 0) {
            const std::string reopened = "/proc/self/fd/" + std::to_string(executable);
            if (executable != keep) {
                if (int error =
                        posix_spawn_file_actions_addopen(&actions_, keep, reopened.c_str(), O_PATH | O_CLOEXEC, 0))
                    return error;
            }
            program = "/proc/self/fd/" + std::to_string(keep);
            ++keep;
        }
        return posix_spawn_file_actions_addclosefrom_np(&actions_, keep);
    }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

// The one reaper of this process, made at the first launch and never destroyed. A process made by
// fork() has none of its parent's threads, so it gets a reaper of its own.
SerialQueue& reaper() {
    static std::mutex lock;
    static pid_t owner = 0;
    static SerialQueue* queue = nullptr;
    std::lock_guard guard(lock);
    if (owner != ::getpid()) {
        queue = std::make_unique<SerialQueue>("com.tesmora.process.reaper").release();
        owner = ::getpid();
    }
    return *queue;
}

// How long the reaper waits before it tries again to reap a child that has ended but cannot be
// reaped yet: a tracer holds it, and nothing tells this process when it lets go.
constexpr std::chrono::milliseconds firstRetry{20};
constexpr std::chrono::milliseconds lastRetry{1000};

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

    // Kept open through the exec only to be run: the program does not inherit it.
    if (executable_) ::fcntl(executable_.get(), F_SETFD, FD_CLOEXEC);
    SpawnSettings settings;
    std::string program = path_.string();
    int error = settings.configure(inheritInput_, standardInput_.get(), standardOutput_.get(), standardError_.get(),
                                   ownGroup_, executable_ ? executable_.get() : -1, program);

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
        error = posix_spawn(&pid, program.c_str(), settings.actions(), settings.attributes(), pointers.data(), envp);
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
    auto self = shared_from_this();
    SerialQueue& queue = reaper();
    std::lock_guard guard(lock_);
    pid_ = pid;
    running_ = true;
    // The watch and the timers hold the object until the child is reaped.
    ended_ = queue.readableSource(pidfd.get(), [self] { self->collect(); });
    pidfd_ = std::move(pidfd);
    if (timeLimit_) limit_ = queue.asyncAfter(*timeLimit_, [self] { self->kill(); });
}

void Process::collect() {
    siginfo_t info{};
    bool reaped = false;
    // Released after the lock: each holds the object, perhaps for the last time.
    ReadableSource ended;
    ScopedTimer limit, giveUp, retry;
    {
        std::lock_guard guard(lock_);
        if (!pidfd_) return;
        int result;
        // Returns at once: the child is reaped when it can be, and left as it is when not. Until it
        // is reaped here, its id cannot be another process's.
        while ((result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
        }
        if (result == 0 && info.si_pid == 0) {
            // Ended, but held by a tracer until it lets go: the descriptor stays readable, so the
            // reaper stops watching it and asks again after a while, ever less often; the child is
            // given up a grace from now.
            ended = std::move(ended_);
            retryDelay_ = retryDelay_.count() == 0 ? firstRetry : std::min(retryDelay_ * 2, lastRetry);
            retry_ = reaper().asyncAfter(retryDelay_, [self = shared_from_this()] { self->collect(); });
            armGiveUpLocked();
            return;
        }
        // Reaped, or already reaped by someone else (whoever ignores SIGCHLD reaps nothing of its own).
        reaped = result == 0;
        ended = std::move(ended_);
        limit = std::move(limit_);
        giveUp = std::move(giveUp_);
        retry = std::move(retry_);
        pidfd_.reset();
        reaped_ = true;
    }
    if (reaped)
        reportEnd(info.si_status, info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
    else
        reportEnd(SIGKILL, true);
}

void Process::giveUp() {
    reportEnd(SIGKILL, true);
}

void Process::armGiveUpLocked() {
    if (giveUp_.isActive() || reported_) return;
    giveUp_ = reaper().asyncAfter(killGrace_, [self = shared_from_this()] { self->giveUp(); });
}

void Process::reportEnd(int status, bool signaled) {
    if (reported_.exchange(true)) return;
    signaled_ = signaled;
    status_ = status;
    running_ = false;
    if (handler_) handler_(*this);
}

void Process::sendSignal(int signal) {
    ScopedTimer limit;  // released after the lock
    std::lock_guard guard(lock_);
    if (!pidfd_) return;
    // Until the reaper has reaped it, the child (a zombie at worst) keeps its id, and with it its
    // group's: the group cannot be another's yet. The descriptor reaches the child also when it has
    // moved itself into another group.
    if (ownGroup_) ::kill(-pid_, signal);
    pidfd_send_signal(pidfd_.get(), signal, nullptr, 0);
    if (signal != SIGKILL || killed_) return;
    // The grace runs from the kill, and only once; the time limit has nothing left to do.
    killed_ = true;
    limit = std::move(limit_);
    armGiveUpLocked();
}

void Process::terminate() {
    sendSignal(SIGTERM);
}

void Process::kill() {
    sendSignal(SIGKILL);
}

}  // namespace velora::process

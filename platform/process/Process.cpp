#include "platform/process/Process.h"

#include "platform/process/Reaper.h"
#include "platform/process/Spawn.h"
#include "runtime/SerialQueue.h"

#include <fcntl.h>
#include <signal.h>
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
    launched_ = true;

    // Kept open through the exec only to be run: the program does not inherit it.
    if (executable_) ::fcntl(executable_.get(), F_SETFD, FD_CLOEXEC);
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

    const SpawnOptions options{standardInput_.get(), inheritInput_, standardOutput_.get(),
                               standardError_.get(), ownGroup_,     parentDeathSignal_};
    {
        std::lock_guard guard(lock_);
        starting_ = true;
    }
    SpawnedChild child;
    int error = spawn(&child, path_.c_str(), pointers.data(), environment_ ? environment.data() : environ, options);
    executable_.reset();
    standardError_.reset();
    standardOutput_.reset();
    standardInput_.reset();
    if (error != 0) {
        std::lock_guard guard(lock_);
        starting_ = false;
        pending_.clear();
        throw std::system_error(error, std::generic_category(), "spawn");
    }

    auto self = shared_from_this();
    SerialQueue& queue = reaper();
    ScopedTimer limit;  // released after the lock
    std::lock_guard guard(lock_);
    starting_ = false;
    pid_ = child.pid;
    running_ = true;
    // The watch and the timers hold the object until the child is reaped.
    ended_ = queue.readableSource(child.pidfd.get(), [self] { self->collect(); });
    pidfd_ = std::move(child.pidfd);
    if (timeLimit_) limit_ = queue.asyncAfter(*timeLimit_, [self] { self->kill(); });
    // The program has run since the spawn: what was asked for meanwhile is sent now.
    for (int signal : std::exchange(pending_, {})) signalLocked(signal, limit);
}

void Process::collect() {
    siginfo_t info{};
    bool reaped = false;
    // Released after the lock: each holds the object, perhaps for the last time.
    QueueSource ended;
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
    if (pidfd_)
        signalLocked(signal, limit);
    else if (starting_)
        pending_.push_back(signal);
}

void Process::signalLocked(int signal, ScopedTimer& released) {
    // Until the reaper has reaped it, the child (a zombie at worst) keeps its id, and with it its
    // group's: the group cannot be another's yet. The descriptor reaches the child also when it has
    // moved itself into another group.
    if (ownGroup_) ::kill(-pid_, signal);
    pidfd_send_signal(pidfd_.get(), signal, nullptr, 0);
    if (signal != SIGKILL || killed_) return;
    // The grace runs from the kill, and only once; the time limit has nothing left to do.
    killed_ = true;
    released = std::move(limit_);
    armGiveUpLocked();
}

void Process::terminate() {
    sendSignal(SIGTERM);
}

void Process::kill() {
    sendSignal(SIGKILL);
}

}  // namespace velora::process

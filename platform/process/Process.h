#pragma once

#include "runtime/QueueSource.h"
#include "runtime/TimerHandle.h"
#include "runtime/UniqueFd.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velora::process {

// A child program. Standard input and output go to the null device unless the caller hands over a
// descriptor for output or keeps this process's input; standard error goes to the null device or to
// a descriptor the caller hands over. No other descriptor of this process reaches the child,
// whether close-on-exec or not. The child starts with an empty signal mask and the default action
// for the signals a daemon typically blocks or ignores, so `terminate()` ends it even when the
// parent blocks SIGTERM for its own signal handling.
//
// Children are reaped as an event loop reaps them: one thread of the process, the reaper, watches
// the process descriptor of every child and keeps their time limits and kill graces; a child costs
// that one descriptor until it is reaped, and no thread. Every option combines with every other. Held by
// std::shared_ptr: the reaper keeps the object alive until the child has been reaped.
class Process : public std::enable_shared_from_this<Process> {
public:
    using TerminationHandler = std::function<void(Process&)>;
    static constexpr std::chrono::milliseconds defaultKillGrace{2000};

    // Runs the file at `executable`.
    static std::shared_ptr<Process> make(std::filesystem::path executable, std::vector<std::string> arguments);

    // Runs the file behind `executable` (an open descriptor), so the file that was inspected is the
    // file that runs, whatever happens to its path meanwhile; `name` is its argv[0] (the path it was
    // opened at, as the program and whoever lists processes expect). The descriptor is closed after
    // launch.
    static std::shared_ptr<Process> make(UniqueFd executable, std::string name, std::vector<std::string> arguments);

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The child's standard error: the write end of a pipe. Closed in this process after launch.
    void setStandardError(UniqueFd writeEnd);
    // The child's standard output: the write end of a pipe. Closed in this process after launch.
    void setStandardOutput(UniqueFd writeEnd);
    // The child reads this process's standard input instead of the null device.
    void inheritStandardInput() { inheritInput_ = true; }
    // The child's whole environment ("NAME=value" each) instead of a copy of this process's.
    void setEnvironment(std::vector<std::string> environment) { environment_ = std::move(environment); }
    // The child's standard input: a descriptor it reads from (a pipe's read end, a sealed memory
    // file). Closed in this process after launch.
    void setStandardInput(UniqueFd readEnd);
    // A child still running this long after its launch is killed with SIGKILL.
    void setTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
    // How long a killed child may take to end before it is given up: from then on it counts as
    // ended by SIGKILL (the termination handler runs, isRunning() is false), while it is still
    // reaped whenever it does end. SIGKILL cannot end a child stuck in an uninterruptible wait (a
    // read from a file system that never answers), and nobody waits on such a child for ever. A
    // child that has ended but cannot be reaped yet (one a tracer holds) is given up the same
    // grace after its end was seen.
    void setKillGrace(std::chrono::milliseconds grace) { killGrace_ = grace; }
    // The child is sent `signal` when the thread that launches it ends, with its process killed
    // included, so it never outlives whoever looks after it; launch from a thread that lives as
    // long as that duty.
    void endWithParent(int signal) { parentDeathSignal_ = signal; }
    // The child leads a process group of its own, and every signal sent to it goes to the whole
    // group as well: what it starts (a bus daemon, the services that bus starts) ends with it.
    void leadOwnProcessGroup() { ownGroup_ = true; }

    // Called once, on the reaper's thread, after the child has ended and been reaped, or has been
    // given up. It must not wait: every other child's end waits for it.
    void setTerminationHandler(TerminationHandler handler);

    // Throws std::system_error carrying the error number of the step that failed (the exec's
    // included) when the child cannot start. A Process is launched at most once.
    void launch();

    pid_t processIdentifier() const { return pid_; }

    // True from a successful launch until the child has been reaped or given up.
    bool isRunning() const { return running_.load(); }
    // True once the child has been reaped: a child given up is not, until it does end.
    bool isReaped() const { return reaped_.load(); }

    // SIGTERM and SIGKILL, through the process descriptor, and to the child's group when it led one
    // (only while the child is not yet reaped, so its id is still its group's): never a reused pid.
    // A child that left its group is still reached. One asked for while launch() is starting the
    // child (a reader of its output on another thread may ask before launch() returns) reaches it
    // as soon as launch() has its descriptor. No effect before launch() or once reaped.
    void terminate();
    void kill();

    // The exit code, or the number of the signal that ended the child (0 before it ended).
    int terminationStatus() const { return status_.load(); }

    // True when a signal ended the child.
    bool endedBySignal() const { return signaled_.load(); }

private:
    Process(std::filesystem::path path, std::string name, UniqueFd executable, std::vector<std::string> arguments);
    void sendSignal(int signal);
    // Holding lock_, with the descriptor: sends `signal`. The time limit's timer, pointless after a
    // kill, moves to `released`, for the caller to release after the lock.
    void signalLocked(int signal, ScopedTimer& released);
    // On the reaper: the process descriptor turned readable, or it is time to try again.
    void collect();
    // On the reaper: the grace is over.
    void giveUp();
    // Holding lock_: arms the give-up `grace` from now, unless one is armed already.
    void armGiveUpLocked();
    // Runs the termination handler once, for the reaped or the given-up child.
    void reportEnd(int status, bool signaled);

    std::filesystem::path path_;
    std::string name_;
    UniqueFd executable_;
    std::vector<std::string> arguments_;
    UniqueFd standardError_;
    UniqueFd standardOutput_;
    UniqueFd standardInput_;
    bool inheritInput_ = false;
    bool ownGroup_ = false;
    std::optional<std::vector<std::string>> environment_;
    std::optional<std::chrono::milliseconds> timeLimit_;
    std::chrono::milliseconds killGrace_ = defaultKillGrace;
    std::optional<int> parentDeathSignal_;
    TerminationHandler handler_;

    // Guards what follows against the reaper, which closes pidfd_ once it has reaped the child. Only
    // calls that return at once are made while it is held.
    std::mutex lock_;
    UniqueFd pidfd_;
    QueueSource ended_;   // the reaper's watch of pidfd_
    ScopedTimer limit_;   // the time limit's kill
    ScopedTimer giveUp_;  // the end of a grace
    ScopedTimer retry_;   // the next try to reap a child that ended but could not be reaped
    std::chrono::milliseconds retryDelay_{0};
    bool killed_ = false;
    pid_t pid_ = 0;
    bool launched_ = false;
    // From the start of launch() until it has the descriptor, or has failed: signals asked for
    // meanwhile wait in pending_.
    bool starting_ = false;
    std::vector<int> pending_;
    std::atomic<bool> running_{false};
    std::atomic<bool> reaped_{false};
    std::atomic<int> status_{0};
    std::atomic<bool> signaled_{false};
    std::atomic<bool> reported_{false};
};

}  // namespace velora::process

/*
 * Runs a program to its end for a test, feeding its input and collecting both output streams in
 * one thread. runProcess joins three pipes to the child's standard streams, spawns it with clean
 * signal settings, then polls all three pipes until both outputs close or the deadline passes, and
 * finally reaps it. Serving the pipes together matters: a child blocked on a full output pipe
 * would stop reading its input, and neither side would get on. The small classes ahead of it
 * release descriptors, spawn settings and the signal mask on every way out, exceptions included.
 */
#include "testsupport/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

extern char** environ;

namespace velora::testing {
namespace {

// Sole owner of one descriptor, with -1 for none. Moving leaves the source at -1, so a descriptor
// is closed once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this test a self-move would close the descriptor and leave the object empty.
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::pair<Fd, Fd> makePipe() {
    std::array<int, 2> ends{};
    // Close-on-exec keeps the child from inheriting the parent's ends. If it held the write end of
    // its own input, it would never see end of file there.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    return {Fd(ends[0]), Fd(ends[1])};
}

// The pointers borrow from `items`, which must outlive the result unchanged. The closing null is
// what exec uses to find the end of the list.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
    std::vector<char*> result;
    result.reserve(items.size() + 1);
    for (const auto& item : items) result.push_back(const_cast<char*>(item.c_str()));
    result.push_back(nullptr);
    return result;
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    // The copy made by dup2 does not carry close-on-exec, so it stays open in the new program
    // while the original closes.
    void dup(int from, int to) { ::posix_spawn_file_actions_adddup2(&actions_, from, to); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t defaults;
        // Ignored signals stay ignored across exec, so all are set back to their default action;
        // the empty mask likewise undoes any blocking.
        sigfillset(&defaults);
        ::posix_spawnattr_setsigmask(&attributes_, &empty);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

// SIGPIPE held back on this thread for a write to the child's input; one that write raised is taken
// back before the signal is let through again. A child that ended without reading then gives EPIPE
// whatever the program does with the signal.
class HeldBrokenPipe {
public:
    HeldBrokenPipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        // Standard signals do not queue: a SIGPIPE that was already pending merges with the one
        // from the write. It belongs to the program then and must not be consumed.
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
    // Puts back the earlier mask instead of just unblocking, since the caller may have had SIGPIPE
    // blocked itself.
    ~HeldBrokenPipe() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    HeldBrokenPipe(const HeldBrokenPipe&) = delete;
    HeldBrokenPipe& operator=(const HeldBrokenPipe&) = delete;

    ssize_t write(int fd, const char* data, std::size_t size) const {
        const ssize_t n = ::write(fd, data, size);
        // Kept aside because sigtimedwait changes errno, and the caller decides by the error of
        // the write.
        const int error = errno;
        if (n < 0 && error == EPIPE && !pendingBefore_) {
            // A zero timeout takes a pending signal or returns at once.
            const timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        errno = error;
        return n;
    }

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool pendingBefore_ = false;
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("runProcess: empty argv");

    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    auto [errRead, errWrite] = makePipe();

    SpawnActions actions;
    actions.dup(inRead.get(), STDIN_FILENO);
    actions.dup(outWrite.get(), STDOUT_FILENO);
    actions.dup(errWrite.get(), STDERR_FILENO);
    SpawnAttributes attributes;  // tests block signals for signalfd; the child must not inherit that

    auto args = cStrings(argv);
    std::vector<char*> env;
    if (options.environment) env = cStrings(*options.environment);
    char** envp = options.environment ? env.data() : environ;

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), envp);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv[0]);
    // The parent must drop its copies of the child's ends. While it held a write end, the output
    // pipes would never report end of file.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();

    // Feed the input without blocking on a child that does not read it.
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // With nothing to send, closing now gives the child end of file on its first read.
    if (options.input.empty()) inWrite.reset();

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::array<char, 65536> buffer{};
    // Each output is closed at its end of file, so the loop ends when both are. A process the
    // child leaves behind with an output still open keeps it going until the deadline.
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // What was read so far stays in the result, and the killed child is still reaped
            // below.
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips negative descriptors and reports no events for them, so closed pipes can keep
        // their places and the indexes stay fixed.
        std::array<pollfd, 3> fds{
            {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}}};
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Any event counts, not only POLLOUT: when the child has closed its input poll reports an
        // error, and the write then yields EPIPE.
        if (fds[2].revents != 0) {
            const HeldBrokenPipe held;
            // A write may take only part. If the pipe accepts 65,536 of 100,000 bytes, the next
            // pass offers the remaining 34,464.
            const ssize_t n = held.write(inWrite.get(), options.input.data() + written, options.input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A child that ended or closed its input takes no more: its output and status still count.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) inWrite.reset();
        }
        for (auto [index, fd, sink] : {std::tuple{0, &outRead, &result.out}, std::tuple{1, &errRead, &result.err}}) {
            // A hangup counts too: data still in the pipe is read first, and then read returns 0.
            if (fds[index].revents == 0) continue;
            ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
            if (n > 0) {
                // End of file and real errors both close the pipe, which lets the loop end; an
                // interrupted read is tried again on the next pass.
                sink->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fd->reset();
            }
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // At most one of the two is set. A child killed at the deadline has `signal` set to SIGKILL
    // and no exit code.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    // An interrupted read is repeated; end of file or another error ends the loop, and the text
    // read up to then is returned.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

}  // namespace velora::testing

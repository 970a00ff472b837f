/*
 * Starts a program on a pseudo-terminal and gathers what it prints on two threads, one for the
 * terminal and one for the standard-error pipe. Both run readLoop, which appends to a buffer under
 * mutex_ and signals changed_; waitFor and wait sleep on that condition, and the output methods
 * copy the buffers under the same lock. The child is reaped in wait, which the destructor calls
 * itself if the child has not ended by then. The readers are stopped through an eventfd and joined
 * before the descriptors they poll are closed.
 */
#include "testsupport/PtyProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

extern char** environ;

namespace velora::testing {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const Options& options) {
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    errorRead_.reset(errorPipe[0]);
    UniqueFd errorWrite(errorPipe[1]);
    stopReading_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stopReading_) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Everything the child needs is built before the fork.
    std::vector<char*> args;
    // The pointers lead into the caller's strings, which live until the constructor returns, so
    // the child's copy of them is still good at the exec.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    // A list that is present but empty leaves just the null entry: the program then starts with no
    // variables at all, not with the parent's.
    if (options.environment) {
        for (const auto& entry : *options.environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
    }
    char** envp = options.environment ? env.data() : environ;

    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
    if (pid == 0) {
        ::dup2(errorWrite.get(), STDERR_FILENO);
        // Groups go before the user: once setuid has given up root, the process may no longer
        // change them.
        if (options.user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0))
            ::_exit(126);
        ::execve(args[0], args.data(), envp);
        ::_exit(127);
    }
    // While the parent held this end too, the error pipe could not reach its end and errorClosed_
    // would stay false.
    errorWrite.reset();
    master_.reset(master);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    pid_ = pid;
    screenReader_ = std::thread([this] { readLoop(master_.get(), screen_, screenClosed_); });
    errorReader_ = std::thread([this] { readLoop(errorRead_.get(), error_, errorClosed_); });
}

PtyProcess::~PtyProcess() {
    // Once ended_ is set the child has been reaped and its pid may belong to another process, so
    // no signal goes out then.
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    // A program the child started may hold the terminal or the pipe for ever.
    const std::uint64_t stop = 1;
    // Nobody reads the eventfd, so this one write keeps it readable for both readers.
    [[maybe_unused]] const ssize_t written = ::write(stopReading_.get(), &stop, sizeof stop);
    if (screenReader_.joinable()) screenReader_.join();
    if (errorReader_.joinable()) errorReader_.join();
}

void PtyProcess::readLoop(int fd, std::string& into, bool& closed) {
    char buffer[4096];
    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stopReading_.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // A stop request counts as end of file, even with output still waiting. A hang-up without
        // POLLIN goes on to read, which reports the end.
        ssize_t got = ready < 0 || entries[1].revents != 0 ? 0 : ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (got <= 0) {  // EIO once the last holder of the terminal is gone
            closed = true;
            changed_.notify_all();
            return;
        }
        into.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
}

bool PtyProcess::waitFor(std::string_view text, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // The whole buffer is searched each time, so a text split over two reads is found, and one
    // shown before the call counts at once.
    return changed_.wait_for(lock, deadline, [&] {
        return screen_.find(text) != std::string::npos || screenClosed_;
    }) && screen_.find(text) != std::string::npos;
}

void PtyProcess::type(std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(master_.get(), text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void PtyProcess::endInput() {
    type("\x04");
}

std::optional<int> PtyProcess::wait(std::chrono::milliseconds deadline) {
    if (!ended_) {
        auto end = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        for (;;) {
            // Polled every 5 ms so that the deadline can be seen. A child that has already ended
            // is reaped before the deadline is looked at; after the kill, sent once, the loop goes
            // on until the child is collected.
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() >= end && !timedOut_) {
                timedOut_ = true;
                ::kill(pid_, SIGKILL);
            }
            ::poll(nullptr, 0, 5);
        }
        ended_ = true;
        if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
        std::unique_lock lock(mutex_);
        // Grandchildren may hold the terminal; what the program wrote is there within a moment.
        changed_.wait_for(lock, std::chrono::seconds(2), [&] { return screenClosed_ && errorClosed_; });
    }
    return status_;
}

std::string PtyProcess::output() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (std::size_t i = 0; i < screen_.size(); ++i) {
        // Only a "\r" right before "\n" is dropped: "a\r\nb" becomes "a\nb", while a lone "\r"
        // stays.
        if (screen_[i] == '\r' && i + 1 < screen_.size() && screen_[i + 1] == '\n') continue;
        text.push_back(screen_[i]);
    }
    return text;
}

std::vector<std::string> PtyProcess::lines() const {
    std::vector<std::string> result;
    // output() takes mutex_ itself, and the mutex is not recursive, so it must not be held here.
    std::string text = output();
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::string PtyProcess::errorOutput() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace velora::testing

#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/UniqueFd.h"

namespace velora::testing {

// A program on a pseudo-terminal of its own, which is its standard input, its standard output and
// its controlling terminal: what a person at a terminal sees and types. Standard error goes to a
// pipe of its own. A child still running when the object goes is killed; a program it started that
// still holds the terminal or the pipe is left to the test.
class PtyProcess {
public:
    struct Options {
        // "NAME=value"; the parent's environment when absent.
        std::optional<std::vector<std::string>> environment;
        // Runs the program as this user and the group of the same number (the caller is root).
        std::optional<uid_t> user;
    };

    // Starts argv[0] (a path) with argv; throws std::system_error when it cannot be started.
    explicit PtyProcess(const std::vector<std::string>& argv, const Options& options);
    explicit PtyProcess(const std::vector<std::string>& argv) : PtyProcess(argv, Options{}) {}
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // Waits until the terminal has shown `text` since the start; false when the deadline passes
    // or the program closes the terminal first.
    bool waitFor(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Types `text` (a line needs its "\n").
    void type(std::string_view text);
    // End of input, as Ctrl-D at the start of a line gives it.
    void endInput();

    // Waits for the program to end (killing it at the deadline) and for the terminal to drain;
    // its exit status, or none when a signal ended it.
    std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    bool timedOut() const { return timedOut_; }

    // What the terminal showed, with its "\r\n" line ends as "\n".
    std::string output() const;
    // The same split into lines, without empty ones.
    std::vector<std::string> lines() const;
    std::string errorOutput() const;

private:
    void readLoop(int fd, std::string& into, bool& closed);

    pid_t pid_ = -1;
    UniqueFd master_;
    UniqueFd errorRead_;
    UniqueFd stopReading_;  // an eventfd: once set, the readers end
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string screen_;
    std::string error_;
    bool screenClosed_ = false;
    bool errorClosed_ = false;
    std::thread screenReader_;
    std::thread errorReader_;
    std::optional<int> status_;
    bool ended_ = false;
    bool timedOut_ = false;
};

}  // namespace velora::testing

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velora::testing {

// How a child process ended. A child still running at the deadline is killed with SIGKILL.
struct ProcessResult {
    std::optional<int> exitCode;  // set when the child exited normally
    std::optional<int> signal;    // set when a signal ended it
    bool timedOut = false;
    std::string out;
    std::string err;

    bool succeeded() const { return exitCode == 0 && !timedOut; }
};

struct RunOptions {
    // Generous: a sanitized program on a loaded machine can take many seconds to start and end.
    std::chrono::milliseconds timeout{60'000};
    // Written to the child's standard input, then closed; what a child that ends or closes its input
    // first does not take is dropped, and its output and status count all the same.
    std::string input;
    std::optional<std::vector<std::string>> environment;  // "NAME=value"; the parent's when absent
};

// Runs argv[0] (searched in PATH when it has no slash) with argv, capturing both output streams.
// Throws std::system_error when the program cannot be started at all.
ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// Everything read from `fd` until every writer has closed it (a child's pipe).
std::string readToEnd(int fd);

}  // namespace velora::testing

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/OutputCapture.h"
#include "runtime/Task.h"

namespace velora::process {

// Runs a program with all three standard streams on the null device and gives its termination
// status: the exit code, or the number of the signal that ended it. A child still running at
// `deadline` is killed (status 9). Throws std::system_error only when the program cannot start.
// Cancelling the awaiting task neither kills the child nor ends the wait.
Task<std::int32_t> runProcess(std::filesystem::path path, std::vector<std::string> arguments,
                              std::chrono::milliseconds deadline);

// Runs a program with standard output read while it runs, standard error on the null device and
// standard input inherited. The child is killed at `deadline` or as soon as its output passes
// `outputCap` bytes. Throws std::system_error only when the program cannot start.
Task<CapturedRun> runCapture(std::filesystem::path path, std::vector<std::string> arguments,
                             std::chrono::milliseconds deadline, std::size_t outputCap);

}  // namespace velora::process

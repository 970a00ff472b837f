#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include "runtime/Task.h"

// Runs a program with administrator rights. The command is an argument vector, never a shell line:
// no path or value reaches a shell as text.
namespace velora::elevate {

inline constexpr std::string_view pkexec = "/usr/bin/pkexec";

// `argv` itself for a process that is already root, otherwise `argv` behind pkexec, which asks the
// administrator for consent.
std::vector<std::string> command(std::vector<std::string> argv, bool runningAsRoot);

// Runs command(argv, euid == 0) with standard input, output and error on the null device and
// returns the exit status, or the number of the signal that ended it. Throws std::system_error
// when the program cannot be started. At `deadline` the child is killed; a child that became root
// after consent cannot be signalled, and the wait then lasts until it ends.
Task<std::int32_t> runElevated(std::vector<std::string> argv, std::chrono::milliseconds deadline);

}  // namespace velora::elevate

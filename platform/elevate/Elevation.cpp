/*
 * Puts pkexec in front when needed, then splits the vector: its first element becomes the program,
 * the rest its arguments.
 */
#include "platform/elevate/Elevation.h"

#include <unistd.h>

#include <utility>

#include "platform/process/RunProcess.h"

namespace velora::elevate {

std::vector<std::string> command(std::vector<std::string> argv, bool runningAsRoot) {
    if (!runningAsRoot) argv.insert(argv.begin(), std::string(pkexec));
    return argv;
}

Task<std::int32_t> runElevated(std::vector<std::string> argv, std::chrono::milliseconds deadline) {
    std::vector<std::string> arguments = command(std::move(argv), ::geteuid() == 0);
    // For a root caller argv must hold at least the program, as front() needs an element.
    std::string program = std::move(arguments.front());
    arguments.erase(arguments.begin());
    co_return co_await process::runProcess(std::move(program), std::move(arguments), deadline);
}

}  // namespace velora::elevate

/*
 * Turns a child's end, reported through a callback, into a value a coroutine can await. Each
 * function sets its options on a Process first, gives a ReplyBox to the callback that will fill
 * it, and then suspends on that box until the result arrives.
 */
#include "platform/process/RunProcess.h"

#include <utility>

#include "platform/process/Process.h"
#include "runtime/ReplyBox.h"

namespace velora::process {

Task<std::int32_t> runProcess(std::filesystem::path path, std::vector<std::string> arguments,
                              std::chrono::milliseconds deadline) {
    ReplyBox<std::int32_t> box;
    auto process = Process::make(std::move(path), std::move(arguments));
    process->setTimeLimit(deadline);
    // Set before launch(), since a short-lived child may end at once. The handler captures the box
    // by value, not by reference into this coroutine.
    process->setTerminationHandler([box](Process& ended) { box.finish(ended.terminationStatus()); });
    process->launch();
    co_return co_await box;
}

Task<CapturedRun> runCapture(std::filesystem::path path, std::vector<std::string> arguments,
                             std::chrono::milliseconds deadline, std::size_t outputCap) {
    ReplyBox<CapturedRun> box;
    auto process = Process::make(std::move(path), std::move(arguments));
    process->inheritStandardInput();
    process->setTimeLimit(deadline);
    // No termination handler or launch() call here: the configured process goes to captureOutput,
    // whose callback delivers the result.
    captureOutput(process, outputCap, [box](CapturedRun run) { box.finish(std::move(run)); });
    co_return co_await box;
}

}  // namespace velora::process

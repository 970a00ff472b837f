#include "platform/process/RunProcess.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/process/Pipe.h"
#include "platform/process/PipeReader.h"
#include "platform/process/Process.h"
#include "runtime/ReplyBox.h"

namespace velora::process {
namespace {

// Collects one child's output and status; the run is over when both the reaper has the status and
// the reader has handed on the last bytes.
class Capture : public std::enable_shared_from_this<Capture> {
public:
    Capture(std::size_t cap, ReplyBox<CapturedRun> box) : cap_(cap), box_(std::move(box)) {}

    // Before the launch, so that the reader exists whenever the child ends.
    void start(UniqueFd readEnd, const std::shared_ptr<Process>& process) {
        process_ = process;
        reader_ = std::make_unique<PipeReader>(std::move(readEnd),
                                               [self = shared_from_this()](ByteView chunk) { self->received(chunk); });
    }

    // The child never started.
    void abandon() {
        std::unique_ptr<PipeReader> reader;
        {
            std::lock_guard lock(mutex_);
            reader = std::move(reader_);
        }
    }

    void terminated(std::int32_t status, bool signaled) {
        std::unique_lock lock(mutex_);
        result_.status = status;
        result_.signaled = signaled;
        ended_ = true;
        if (!endOfOutput_) {
            // Whatever the child wrote is in the pipe now; a grandchild may still hold it open.
            if (reader_) reader_->drainAndStop();
            return;
        }
        finishLocked(lock);
    }

private:
    void received(ByteView chunk) {
        std::unique_lock lock(mutex_);
        if (chunk.empty()) {
            endOfOutput_ = true;
            // The reader ends with this call; it is released from its own thread.
            auto finishedReader = std::move(reader_);
            if (ended_) finishLocked(lock);
            return;
        }
        if (result_.overflowed) return;
        if (result_.output.size() + chunk.size() > cap_) {
            result_.overflowed = true;
            if (auto process = process_.lock()) process->kill();
            return;
        }
        result_.output.insert(result_.output.end(), chunk.begin(), chunk.end());
    }

    void finishLocked(std::unique_lock<std::mutex>& lock) {
        CapturedRun result = std::move(result_);
        lock.unlock();
        box_.finish(std::move(result));
    }

    std::size_t cap_;
    ReplyBox<CapturedRun> box_;
    std::mutex mutex_;
    std::unique_ptr<PipeReader> reader_;
    std::weak_ptr<Process> process_;
    CapturedRun result_;
    bool ended_ = false;
    bool endOfOutput_ = false;
};

}  // namespace

Task<std::int32_t> runProcess(std::filesystem::path path, std::vector<std::string> arguments,
                              std::chrono::milliseconds deadline) {
    ReplyBox<std::int32_t> box;
    auto process = Process::make(std::move(path), std::move(arguments));
    process->setTimeLimit(deadline);
    process->setTerminationHandler([box](Process& ended) { box.finish(ended.terminationStatus()); });
    process->launch();
    co_return co_await box;
}

Task<CapturedRun> runCapture(std::filesystem::path path, std::vector<std::string> arguments,
                             std::chrono::milliseconds deadline, std::size_t outputCap) {
    ReplyBox<CapturedRun> box;
    auto process = Process::make(std::move(path), std::move(arguments));
    auto pipe = Pipe::make();
    auto capture = std::make_shared<Capture>(outputCap, box);
    process->setStandardOutput(std::move(pipe.writeEnd));
    process->inheritStandardInput();
    process->setTimeLimit(deadline);
    process->setTerminationHandler(
        [capture](Process& ended) { capture->terminated(ended.terminationStatus(), ended.endedBySignal()); });
    capture->start(std::move(pipe.readEnd), process);
    try {
        process->launch();
    } catch (...) {
        capture->abandon();
        throw;
    }
    co_return co_await box;
}

}  // namespace velora::process

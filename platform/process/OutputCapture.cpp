#include "platform/process/OutputCapture.h"

#include "platform/process/Pipe.h"
#include "platform/process/PipeReader.h"

#include <mutex>
#include <utility>

namespace velora::process {
namespace {

// Collects one child's output and status; the run is over when both the reaper has the status and
// the reader has handed on the last bytes. Both arrive on the reaper.
class Capture : public std::enable_shared_from_this<Capture> {
public:
    Capture(std::size_t cap, std::function<void(CapturedRun)> done) : cap_(cap), done_(std::move(done)) {}

    // Before the launch, so that the reader exists whenever the child ends.
    void start(UniqueFd readEnd, const std::shared_ptr<Process>& process) {
        process_ = process;
        reader_ = std::make_unique<PipeReader>(std::move(readEnd),
                                               [self = shared_from_this()](ByteView chunk) { self->received(chunk); });
    }

    // The child never started.
    void abandon() {
        std::unique_ptr<PipeReader> reader;
        std::lock_guard lock(mutex_);
        reader = std::move(reader_);
    }

    void terminated(std::int32_t status, bool signaled) {
        PipeReader* reader = nullptr;
        {
            std::unique_lock lock(mutex_);
            result_.status = status;
            result_.signaled = signaled;
            ended_ = true;
            if (endOfOutput_) return finishLocked(lock);
            reader = reader_.get();
        }
        // Whatever the child wrote is in the pipe now; a grandchild may still hold it open. The
        // drain hands on its last chunk, which finishes the run, and releases the reader.
        if (reader) reader->drainAndStop();
    }

private:
    void received(ByteView chunk) {
        std::unique_lock lock(mutex_);
        if (chunk.empty()) {
            endOfOutput_ = true;
            // The reader ends with this call; it is released from its own callback.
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
        auto done = std::move(done_);
        lock.unlock();
        if (done) done(std::move(result));
    }

    std::size_t cap_;
    std::function<void(CapturedRun)> done_;
    std::mutex mutex_;
    std::unique_ptr<PipeReader> reader_;
    std::weak_ptr<Process> process_;
    CapturedRun result_;
    bool ended_ = false;
    bool endOfOutput_ = false;
};

}  // namespace

void captureOutput(const std::shared_ptr<Process>& process, std::size_t outputCap,
                   std::function<void(CapturedRun)> done) {
    auto pipe = Pipe::make();
    auto capture = std::make_shared<Capture>(outputCap, std::move(done));
    process->setStandardOutput(std::move(pipe.writeEnd));
    process->setTerminationHandler(
        [capture](Process& ended) { capture->terminated(ended.terminationStatus(), ended.endedBySignal()); });
    capture->start(std::move(pipe.readEnd), process);
    try {
        process->launch();
    } catch (...) {
        capture->abandon();
        throw;
    }
}

}  // namespace velora::process

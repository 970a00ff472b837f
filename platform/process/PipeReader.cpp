#include "platform/process/PipeReader.h"

#include "platform/process/Reaper.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace velora::process {
namespace {

// Reads of one pipe in one turn of the reaper: a pipe that holds more gets another turn after the
// reaper's other work.
constexpr int readsPerTurn = 16;

}  // namespace

PipeReader::PipeReader(UniqueFd readEnd, ChunkHandler onChunk) : state_(std::make_shared<State>()) {
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    state_->readEnd = std::move(readEnd);
    state_->onChunk = std::move(onChunk);
    // The first turn may come before the source is kept: it waits for it.
    std::lock_guard guard(state_->lock);
    state_->source = reaper().readableSource(state_->readEnd.get(), [weak = std::weak_ptr(state_)] {
        if (auto state = weak.lock()) read(state, false);
    });
}

PipeReader::~PipeReader() {
    std::lock_guard guard(state_->lock);
    state_->ended = true;
    state_->source.cancel();
}

void PipeReader::drainAndStop() {
    // Kept here: the callback may destroy the reader.
    const auto state = state_;
    read(state, true);
}

void PipeReader::read(const std::shared_ptr<State>& state, bool draining) {
    std::array<std::uint8_t, chunkSize> buffer;
    std::lock_guard guard(state->lock);
    // A drain reads to the end: after it nothing reads the pipe again.
    for (int reads = 0; draining || reads < readsPerTurn;) {
        if (state->ended) return;
        ssize_t count = ::read(state->readEnd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        ++reads;
        if (count < 0 && errno == EAGAIN && !draining) return;
        if (count <= 0) {
            // The end of file, a broken pipe, or with `draining` nothing left: the end all the same.
            state->ended = true;
            state->source.cancel();
            state->onChunk(ByteView());
            return;
        }
        state->onChunk(ByteView(buffer.data(), static_cast<std::size_t>(count)));
    }
    reaper().async([weak = std::weak_ptr(state)] {
        if (auto next = weak.lock()) read(next, false);
    });
}

}  // namespace velora::process

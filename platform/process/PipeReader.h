#pragma once

#include "runtime/Bytes.h"
#include "runtime/QueueSource.h"
#include "runtime/UniqueFd.h"

#include <functional>
#include <memory>
#include <mutex>

namespace velora::process {

// Reads a pipe on the reaper's thread (see reaper()), which watches it beside every child's end, so
// reading costs no thread: `onChunk` gets the bytes of every read as they arrive, then one empty
// chunk at end of file, and is never called again. It runs on the reaper and must not wait.
// Destroying the reader stops it without waiting for the writer: once the destructor returns,
// `onChunk` is not running and never runs again. A reader may be destroyed from its own callback.
class PipeReader {
public:
    using ChunkHandler = std::function<void(ByteView)>;

    PipeReader(UniqueFd readEnd, ChunkHandler onChunk);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Reads on the calling thread what the pipe holds now, without waiting for more, hands it on,
    // then ends with the empty chunk: for a writer that has exited while something it started still
    // holds the pipe open. The reader may be destroyed from the callback meanwhile.
    void drainAndStop();

    static constexpr std::size_t chunkSize = 65536;

private:
    struct State {
        // Held while a chunk is handed on, so that the reader's end waits for it.
        std::recursive_mutex lock;
        UniqueFd readEnd;
        ChunkHandler onChunk;
        bool ended = false;  // the end was handed on, or the reader was destroyed
        QueueSource source;
    };
    // On the reaper: hands on what the pipe holds, and its end once met, or with `draining` once
    // nothing is left.
    static void read(const std::shared_ptr<State>& state, bool draining);

    std::shared_ptr<State> state_;
};

}  // namespace velora::process

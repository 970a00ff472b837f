#pragma once

#include "platform/files/UniqueFd.h"
#include "runtime/Bytes.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace velora::process {

using files::UniqueFd;

// Reads a pipe on a thread of its own: `onChunk` gets the bytes of every read as they arrive, then
// one empty chunk at end of file, and is never called again. Destroying the reader stops it without
// waiting for the writer; a reader destroyed from inside its own callback detaches instead of joining.
class PipeReader {
public:
    using ChunkHandler = std::function<void(ByteView)>;

    PipeReader(UniqueFd readEnd, ChunkHandler onChunk);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Reads what the pipe holds now without waiting for more, hands it on, then ends with the empty
    // chunk: for a writer that has exited while something it started still holds the pipe open.
    void drainAndStop();

    static constexpr std::size_t chunkSize = 65536;

private:
    struct State {
        UniqueFd readEnd;
        UniqueFd wake;  // an eventfd; readable once the reader must stop
        ChunkHandler onChunk;
        std::atomic<bool> draining{false};
    };
    static void run(std::shared_ptr<State> state);
    static void drain(State& state, std::vector<std::uint8_t>& buffer);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace velora::process

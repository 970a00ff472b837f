/*
 * Checks how PipeReader delivers what arrives on a pipe: chunk boundaries, the single empty chunk
 * at end of file, silence after destruction and the thread count with many readers. Each test
 * writes to the pipe's write end while the reader's callback, on another thread, records chunks in
 * a Chunks object on which the test waits. That object is declared before its reader, so it
 * outlives the reader whose callback refers to it.
 */
#include "platform/process/Pipe.h"
#include "platform/process/PipeReader.h"
#include "testsupport/ProcessFootprint.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velora::process {
namespace {

using namespace std::chrono_literals;

struct Chunks {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> received;

    // Copies the bytes, so the record does not depend on the view after the callback returns. The
    // empty chunk is stored as an empty string and counts as an entry for waitFor().
    void add(ByteView chunk) {
        std::lock_guard guard(lock);
        received.emplace_back(chunk.begin(), chunk.end());
        changed.notify_all();
    }
    // Gives up after five seconds, so a missing chunk fails the test instead of hanging it.
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 5s, [&] { return received.size() >= count; });
    }
};

TEST(PipeReader, DeliversEachReadThenOneEmptyChunkAtEndOfFile) {
    Pipe pipe = Pipe::make();
    Chunks chunks;
    PipeReader reader(std::move(pipe.readEnd), [&](ByteView chunk) { chunks.add(chunk); });

    ASSERT_EQ(::write(pipe.writeEnd.get(), "first", 5), 5);
    // Waiting here keeps the two writes apart: both in the pipe at once could be read as one
    // chunk, "firstsecond".
    ASSERT_TRUE(chunks.waitFor(1));
    ASSERT_EQ(::write(pipe.writeEnd.get(), "second", 6), 6);
    ASSERT_TRUE(chunks.waitFor(2));
    pipe.writeEnd.reset();
    ASSERT_TRUE(chunks.waitFor(3));
    // Time for a wrong fourth chunk to show up before the exact comparison.
    std::this_thread::sleep_for(100ms);

    std::lock_guard guard(chunks.lock);
    EXPECT_EQ(chunks.received, (std::vector<std::string>{"first", "second", ""}));
}

TEST(PipeReader, ReadsAtMostOneChunkSizeAtATime) {
    Pipe pipe = Pipe::make();
    Chunks chunks;
    std::size_t total = 0;
    std::size_t largest = 0;
    PipeReader reader(std::move(pipe.readEnd), [&](ByteView chunk) {
        // Both counters are updated before add() takes the lock. The test reads them after seeing
        // the empty chunk under that lock, so it sees the final values without a lock of their
        // own.
        total += chunk.size();
        largest = std::max(largest, chunk.size());
        chunks.add(chunk);
    });
    // The block is larger than the 65536 bytes a Linux pipe holds by default, so the write
    // finishes only while the reader drains it. The thread owns the write end, which closes when
    // the thread is done and gives the reader its end of file.
    std::thread writer([&, fd = std::move(pipe.writeEnd)] {
        std::string block(200000, 'x');
        ASSERT_EQ(::write(fd.get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    });
    writer.join();
    {
        std::unique_lock guard(chunks.lock);
        ASSERT_TRUE(chunks.changed.wait_for(
            guard, 5s, [&] { return !chunks.received.empty() && chunks.received.back().empty(); }));
    }
    EXPECT_EQ(total, 200000u);
    EXPECT_LE(largest, PipeReader::chunkSize);
}

TEST(PipeReader, StopsWhenDestroyedWhileTheWriterStaysOpen) {
    Pipe pipe = Pipe::make();
    Chunks chunks;
    {
        PipeReader reader(std::move(pipe.readEnd), [&](ByteView chunk) { chunks.add(chunk); });
        // Lets the reader wait on an open, silent pipe before it is destroyed; the destruction
        // must not produce an empty chunk either.
        std::this_thread::sleep_for(50ms);
    }
    std::lock_guard guard(chunks.lock);
    EXPECT_TRUE(chunks.received.empty());
}

TEST(PipeReader, MayBeDestroyedFromItsOwnCallback) {
    Pipe pipe = Pipe::make();
    Chunks chunks;
    // The optional lets the callback destroy the reader while its holder stays in place.
    auto reader = std::make_unique<std::optional<PipeReader>>();
    reader->emplace(std::move(pipe.readEnd), [&](ByteView chunk) {
        // Recorded before the reset, so the callback uses nothing once its reader is gone.
        chunks.add(chunk);
        reader->reset();
    });
    ASSERT_EQ(::write(pipe.writeEnd.get(), "once", 4), 4);
    ASSERT_TRUE(chunks.waitFor(1));
    // The end of file that follows would be a second call if the reader kept running.
    pipe.writeEnd.reset();
    std::this_thread::sleep_for(100ms);
    std::lock_guard guard(chunks.lock);
    EXPECT_EQ(chunks.received, (std::vector<std::string>{"once"}));
}

// Every reader is watched by the one thread that also watches children's ends: many pipes read at
// once cost this process no thread of their own.
TEST(PipeReader, ManyReadersCostNoThreadOfTheirOwn) {
    // The thread that reads is there before anything is counted.
    {
        Pipe first = Pipe::make();
        PipeReader reader(std::move(first.readEnd), [](ByteView) {});
    }
    const auto threads = testing::settledCount(testing::runningThreads);
    constexpr int count = 32;
    std::vector<Pipe> pipes(count);
    // Held by pointer because a Chunks cannot be moved and the callbacks keep references to it
    // while the vector grows.
    std::vector<std::unique_ptr<Chunks>> chunks;
    std::vector<std::unique_ptr<PipeReader>> readers;
    for (auto& pipe : pipes) {
        pipe = Pipe::make();
        auto& received = *chunks.emplace_back(std::make_unique<Chunks>());
        readers.push_back(std::make_unique<PipeReader>(std::move(pipe.readEnd),
                                                       [&received](ByteView chunk) { received.add(chunk); }));
    }
    for (auto& pipe : pipes) ASSERT_EQ(::write(pipe.writeEnd.get(), "line", 4), 4);
    for (auto& received : chunks) ASSERT_TRUE(received->waitFor(1));
    // Counted while all 32 readers are alive and their pipes still open.
    EXPECT_TRUE(testing::settlesAtMost(testing::runningThreads, threads));
    for (auto& pipe : pipes) pipe.writeEnd.reset();
    for (auto& received : chunks) {
        // The second entry is the empty chunk from closing the write end.
        ASSERT_TRUE(received->waitFor(2));
        std::lock_guard guard(received->lock);
        EXPECT_EQ(received->received, (std::vector<std::string>{"line", ""}));
    }
}

}  // namespace
}  // namespace velora::process

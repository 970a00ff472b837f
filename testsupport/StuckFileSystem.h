#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "runtime/UniqueFd.h"

namespace velora::testing {

// A FUSE file system (root only) that holds one file, "file", whose reads it takes and never
// answers: whoever reads the file waits in the kernel for good, in a wait not even SIGKILL ends, as a
// reader of a network or user file system whose server hangs does. Everyone may reach it.
// Destruction unmounts it and ends the connection, which answers every pending read with an error,
// so a reader that was killed meanwhile ends then.
class StuckFileSystem {
public:
    // Mounts it at `mountPoint`, an empty folder that exists. Throws std::system_error when FUSE is
    // not available.
    explicit StuckFileSystem(std::filesystem::path mountPoint);
    ~StuckFileSystem();
    StuckFileSystem(const StuckFileSystem&) = delete;
    StuckFileSystem& operator=(const StuckFileSystem&) = delete;

    std::filesystem::path file() const { return mountPoint_ / "file"; }

    // Whether a read of the file has come in within `limit`: its reader now waits for good.
    bool waitForRead(std::chrono::milliseconds limit) { return waitForReads(1, limit); }
    // Whether `count` reads in all have come in within `limit`.
    bool waitForReads(int count, std::chrono::milliseconds limit);

private:
    void serve();
    void answer(const void* request, std::size_t length);

    std::filesystem::path mountPoint_;
    UniqueFd device_;
    UniqueFd stop_;
    std::mutex lock_;
    std::condition_variable readCame_;
    int reads_ = 0;
    std::thread server_;
};

}  // namespace velora::testing

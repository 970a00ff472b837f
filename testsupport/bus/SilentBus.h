#pragma once

#include <chrono>
#include <filesystem>

#include "runtime/UniqueFd.h"

namespace velora::testing {

// A socket where a system bus's lies below `systemRoot` that takes every connection and never says
// a word: a bus whose slots for connections still authenticating are all taken, as any local user
// can take them. Its file goes with it.
class SilentBus {
public:
    explicit SilentBus(const std::filesystem::path& systemRoot);
    ~SilentBus();
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    // Whether someone connected by the end of `limit`.
    bool called(std::chrono::milliseconds limit) const;
    // Waits up to `limit` for connections, and hangs up on every one waiting then, as a bus that
    // refuses them; how many.
    int hangUp(std::chrono::milliseconds limit) const;

private:
    std::filesystem::path path_;
    UniqueFd socket_;
};

}  // namespace velora::testing

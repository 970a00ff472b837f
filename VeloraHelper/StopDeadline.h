#pragma once

#include <atomic>
#include <chrono>
#include <limits>

namespace velora {

// The one deadline of the helper's own stop (SIGTERM), which each run of the store tool takes its
// limit from. None until the stop begins; its first beginning fixes it. The core manager begins it,
// the store tool's runner reads it, from any thread.
class StopDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // The deadline `budget` from now, unless a stop has begun already.
    void begin(std::chrono::milliseconds budget);
    // What a step may take of its own `limit`: all of it before a stop, no more than what is left
    // of the stop during one, zero once that is over.
    std::chrono::milliseconds cap(std::chrono::milliseconds limit) const;

private:
    static constexpr Clock::rep none = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> deadline_{none};
};

}  // namespace velora

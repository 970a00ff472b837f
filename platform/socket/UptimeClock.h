#pragma once

#include <chrono>
#include <optional>

namespace velora::socket {

// Deadlines of socket work are absolute points on a monotonic clock, in seconds; an absent
// deadline means no limit.
using Deadline = std::optional<double>;

inline double uptimeNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace velora::socket

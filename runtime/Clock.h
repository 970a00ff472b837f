#pragma once

#include <chrono>

namespace velora {

// Spans of time on executors and queues; the wall clock for dates the user sees or files carry.
using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

}  // namespace velora

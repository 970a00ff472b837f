#pragma once

#include <gtest/gtest-assertion-result.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace velora::testing {

// What this process holds now, for tests that show it does not grow with use.
std::size_t openDescriptors();
std::size_t runningThreads();

// A count of what a process holds: descriptors, threads, bytes.
using Count = std::function<std::size_t()>;

// Work still under way holds things for a moment (a file it reads, a socket it asks the kernel
// through), so one reading says little. A baseline is the count's least reading once that has held
// for a fifth of a second, or the least within `limit` when the count never rests: a descriptor
// held for a moment when the baseline is taken does not hide one that is never closed.
std::size_t settledCount(const Count& count, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether `count` comes down to `bound` within `limit` and rests there for a fifth of a second, as a
// baseline must, with its last reading when it does not. Only a failing test waits out the limit.
::testing::AssertionResult settlesAtMost(const Count& count, std::size_t bound,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velora::testing

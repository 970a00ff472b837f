/*
 * Holds the deadline as one atomic clock count, so threads share it without a mutex.
 */
#include "VeloraHelper/StopDeadline.h"

#include <algorithm>

namespace velora {

void StopDeadline::begin(std::chrono::milliseconds budget) {
    Clock::rep unset = none;
    // Swaps only while the value is still none, so a later begin cannot move the deadline.
    deadline_.compare_exchange_strong(unset, (Clock::now() + budget).time_since_epoch().count());
}

std::chrono::milliseconds StopDeadline::cap(std::chrono::milliseconds limit) const {
    const Clock::rep deadline = deadline_.load();
    if (deadline == none) return limit;
    const auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
    // Rounded down, so 1.9 ms left gives 1 ms; a passed deadline gives zero.
    return std::clamp(std::chrono::floor<std::chrono::milliseconds>(left), std::chrono::milliseconds::zero(), limit);
}

}  // namespace velora

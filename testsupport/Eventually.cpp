/*
 * Waits for a condition in real time, by sleeping between looks or by running an executor's jobs.
 */
#include "testsupport/Eventually.h"

#include <thread>

namespace velora::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

bool eventuallyOn(ManualExecutor& executor, const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Short slices bring control back here to check the deadline.
        executor.runUntil(condition, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace velora::testing

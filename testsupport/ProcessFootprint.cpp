#include "testsupport/ProcessFootprint.h"

#include <filesystem>
#include <iterator>
#include <thread>

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

std::size_t entries(const char* folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

constexpr auto readingInterval = 10ms;
constexpr int quietReadings = 20;

}  // namespace

std::size_t openDescriptors() {
    return entries("/proc/self/fd");
}

std::size_t runningThreads() {
    return entries("/proc/self/task");
}

std::size_t settledCount(const Count& count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t least = count();
    for (int quiet = 1; quiet < quietReadings && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(readingInterval);
        const std::size_t now = count();
        // A reading above the least is work under way: the least must be read again after it.
        quiet = now < least ? 1 : now == least ? quiet + 1 : 0;
        if (now < least) least = now;
    }
    return least;
}

::testing::AssertionResult settlesAtMost(const Count& count, std::size_t bound, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t last = count();
    // As the baseline, the count must rest at or under the bound: one reading there may be a moment
    // in which work under way let go of something while what it keeps is still to come.
    for (int quiet = last <= bound ? 1 : 0; quiet < quietReadings;) {
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure()
                   << "the count did not stay at or under " << bound << " for "
                   << std::chrono::duration<double>(readingInterval * quietReadings).count() << " s within "
                   << std::chrono::duration<double>(limit).count() << " s, last " << last;
        std::this_thread::sleep_for(readingInterval);
        last = count();
        quiet = last <= bound ? quiet + 1 : 0;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace velora::testing

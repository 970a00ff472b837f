// The helper's own stop: the one deadline its steps take from, and the timings that make it.
#include "VeloraHelper/DaemonOptions.h"
#include "VeloraHelper/StopDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

// Before the stop a step has its own limit; during it, no more than what is left, and nothing once
// that is over. A second SIGTERM moves no deadline.
TEST(StopDeadline, CapsEveryStepAtTheDeadlineOfTheStopsFirstBeginning) {
    StopDeadline stop;
    EXPECT_EQ(stop.cap(10s), 10s);
    stop.begin(1h);
    const auto left = stop.cap(2h);
    EXPECT_LE(left, 1h);
    EXPECT_GT(left, 1h - 1min);
    EXPECT_EQ(stop.cap(5s), 5s);
    stop.begin(0ms);
    EXPECT_GT(stop.cap(5s), 0ms) << "a later beginning moved the deadline";

    StopDeadline over;
    over.begin(0ms);
    EXPECT_EQ(over.cap(10s), 0ms);
}

// A daemon is never given a stop bound that leaves its steps no time.
TEST(StopDeadline, TheDaemonRefusesAStopBoundThatLeavesItsStepsNoTime) {
    const struct {
        std::vector<std::string> options;
        bool accepted;
    } cases[] = {
        {{}, true},
        {{"--service-stop-bound-ms", "8000", "--kill-grace-ms", "300"}, true},
        {{"--service-stop-bound-ms", "4000"}, false},  // the default kill grace and the end's margin
        {{"--service-stop-bound-ms", "2400", "--kill-grace-ms", "300"}, true},
        {{"--service-stop-bound-ms", "2300", "--kill-grace-ms", "300"}, false},
    };
    for (const auto& c : cases) {
        const auto options = DaemonOptions::parse(c.options);
        EXPECT_EQ(options.has_value(), c.accepted) << ::testing::PrintToString(c.options);
    }
}

}  // namespace
}  // namespace velora::testing

/*
 * Checks the form of logged lines and that concurrent logging loses none, using a capturing sink
 * in place of the system log.
 */
#include "platform/syslog/Logger.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/syslog/CapturingLogSink.h"

namespace velora::syslog {
namespace {

using ::testing::ElementsAre;

TEST(LoggerTest, LinesCarrySubsystemAndCategoryBeforeTheUnchangedText) {
    auto sink = std::make_shared<CapturingLogSink>();
    Logger startup("com.tesmora.mac", "CoreStartup", sink);
    Logger other("com.tesmora.mac", "Other", sink);

    // The quotes and "%s" must come through literally, and the empty text below still yields its
    // prefix.
    startup.error("core exited: status=1 \"quoted\" 100%s");
    other.error("");

    EXPECT_THAT(sink->lines(), ElementsAre("com.tesmora.mac/CoreStartup: core exited: status=1 \"quoted\" 100%s",
                                           "com.tesmora.mac/Other: "));
}

TEST(LoggerTest, LinesFromManyThreadsAreAllKept) {
    auto sink = std::make_shared<CapturingLogSink>();
    Logger logger("s", "c", sink);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) logger.error("line");
        });
    }
    // Destroying a jthread joins it, so all 4 × 250 = 1000 calls have finished before the count is
    // read.
    threads.clear();
    EXPECT_EQ(sink->lines().size(), 1000u);
}

}  // namespace
}  // namespace velora::syslog

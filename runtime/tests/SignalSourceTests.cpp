#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/SerialQueue.h"
#include "runtime/Signals.h"

using namespace std::chrono_literals;

namespace velora {
namespace {

// As in a daemon's `main`: blocked before any thread of this program exists.
const bool sigtermBlocked = (blockSignals({SIGTERM}), true);

// Takes a still pending SIGTERM so that one test's leftover does not reach the next.
bool consumePendingSigterm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    timespec none{};
    return sigtimedwait(&set, nullptr, &none) == SIGTERM;
}

TEST(SignalSourceTest, EachSigtermRunsTheHandlerOnTheQueue) {
    ASSERT_TRUE(sigtermBlocked);
    SerialQueue queue("com.tesmora.test.signals");
    std::atomic<int> handled = 0;
    std::atomic<bool> onQueue = true;
    std::promise<void> second;
    auto secondHandled = second.get_future();
    SignalSource source = queue.signalSource(SIGTERM, [&] {
        onQueue = onQueue && queue.isCurrent();
        if (++handled == 2) second.set_value();
    });

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    for (int i = 0; i < 500 && handled < 1; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(handled, 1);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);

    ASSERT_EQ(secondHandled.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(handled, 2);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(isSignalPending(SIGTERM));
}

TEST(SignalSourceTest, CancelledSourceLeavesTheSignalPendingAndRunsNothing) {
    SerialQueue queue("com.tesmora.test.signals.cancelled");
    std::atomic<int> handled = 0;
    SignalSource source = queue.signalSource(SIGTERM, [&] { ++handled; });
    source.cancel();
    EXPECT_FALSE(source.isActive());
    queue.sync([] {});  // the queue has closed the descriptor by now

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(30ms);
    queue.sync([] {});
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(isSignalPending(SIGTERM));
    EXPECT_TRUE(consumePendingSigterm());
}

TEST(SignalSourceTest, SignalThatCouldNeverArriveIsRefused) {
    SerialQueue queue("com.tesmora.test.signals.refused");
    EXPECT_THROW(queue.signalSource(SIGUSR1, [] {}), std::logic_error) << "not blocked";

    blockSignals({SIGUSR2});
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous), 0);
    EXPECT_THROW(queue.signalSource(SIGUSR2, [] {}), std::logic_error) << "blocked but ignored";
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_NO_THROW(queue.signalSource(SIGUSR2, [] {}));
}

}  // namespace
}  // namespace velora

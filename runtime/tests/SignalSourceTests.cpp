#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/SerialQueue.h"
#include "runtime/Signals.h"
#include "runtime/UniqueFd.h"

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

TEST(SignalSourceTest, AReadableDescriptorRunsItsHandlerOnTheQueueUntilCancelled) {
    SerialQueue queue("com.tesmora.test.readable");
    UniqueFd events(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_TRUE(events);
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t counted = 0;
    bool onQueue = true;
    SignalSource source = queue.readableSource(events.get(), [&] {
        std::uint64_t count = 0;
        if (::read(events.get(), &count, sizeof count) != sizeof count) return;
        std::lock_guard lock(mutex);
        onQueue = onQueue && queue.isCurrent();
        counted += count;
        changed.notify_all();
    });
    const auto add = [&](std::uint64_t count) { ASSERT_EQ(::write(events.get(), &count, sizeof count), 8); };
    const auto countReaches = [&](std::uint64_t total) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return counted == total; });
    };

    add(1);
    EXPECT_TRUE(countReaches(1));
    add(2);
    EXPECT_TRUE(countReaches(3));
    source.cancel();
    EXPECT_FALSE(source.isActive());
    add(4);
    // Jobs still run: the queue neither spins on the readable descriptor nor reads it.
    queue.sync([] {});
    queue.sync([] {});
    std::uint64_t left = 0;
    EXPECT_EQ(::read(events.get(), &left, sizeof left), 8);
    EXPECT_EQ(left, 4u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(counted, 3u);
    EXPECT_TRUE(onQueue);
}

}  // namespace
}  // namespace velora

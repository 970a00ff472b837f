#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    QueueSource source = queue.signalSource(SIGTERM, [&] {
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
    QueueSource source = queue.signalSource(SIGTERM, [&] { ++handled; });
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
    QueueSource source = queue.readableSource(events.get(), [&] {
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

// A source moved over an active one takes its place: the one it replaced is cancelled, and its
// handler never runs again though its descriptor stays readable.
TEST(SignalSourceTest, ASourceMovedOverAnActiveOneCancelsTheOneItReplaces) {
    SerialQueue queue("com.tesmora.test.readable.moved");
    UniqueFd first(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), second(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_TRUE(first && second);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> runs;
    const auto watch = [&](const UniqueFd& events, std::string name) {
        return queue.readableSource(events.get(), [&, fd = events.get(), name] {
            std::uint64_t count = 0;
            if (::read(fd, &count, sizeof count) != sizeof count) return;
            std::lock_guard lock(mutex);
            runs.push_back(name);
            changed.notify_all();
        });
    };
    QueueSource source = watch(first, "first");
    QueueSource replacement = watch(second, "second");
    source = std::move(replacement);
    EXPECT_TRUE(source.isActive());
    EXPECT_FALSE(replacement.isActive());

    // The first descriptor is readable before the second: a queue that still watched it would run
    // its handler no later than the second's.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(first.get(), &one, sizeof one), 8);
    ASSERT_EQ(::write(second.get(), &one, sizeof one), 8);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !runs.empty(); })) << "the second handler never ran";
    }
    queue.sync([] {});
    queue.sync([] {});
    std::uint64_t left = 0;
    EXPECT_EQ(::read(first.get(), &left, sizeof left), 8) << "the replaced source read its descriptor";
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs, std::vector<std::string>{"second"});
}

// The read end of a pipe whose writer wrote `last` and closed.
UniqueFd closedPipe(const std::string& last) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return UniqueFd();
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    if (::write(writeEnd.get(), last.data(), last.size()) != static_cast<ssize_t>(last.size())) return UniqueFd();
    return readEnd;
}

// A pipe whose writer closed, with or without a last line, a connection refused, and a descriptor
// closed while it is watched: poll reports the first as hung up, the second as failed and the last
// as invalid, for ever. The handler runs, reads what is left and meets the end or the error, and the
// source ends; the queue neither spins nor calls it again.
TEST(SignalSourceTest, AHungUpOrFailedDescriptorReachesItsHandlerOnceAndEndsTheSource) {
    struct Case {
        const char* name;
        std::function<UniqueFd()> make;
        std::string expected;  // what the handler's reads met
        bool closedWhileWatched = false;
    };
    const std::vector<Case> cases = {
        {"pipe whose writer closed", [] { return closedPipe(""); }, "end"},
        {"pipe whose writer closed after a last line", [] { return closedPipe("last"); }, "last|end"},
        {"refused connection",
         [] {
             // A port of the loopback that nobody listens on: bound, then closed, by this test.
             UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             socklen_t length = sizeof address;
             if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                 ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
                 return UniqueFd();
             probe.reset();
             UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
             ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
             return socket;
         },
         "error " + std::to_string(ECONNREFUSED)},
        {"descriptor closed while watched", [] { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); },
         "error " + std::to_string(EBADF), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialQueue queue("com.tesmora.test.readable.end");
        UniqueFd watched = c.make();
        ASSERT_TRUE(watched);
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> runs;
        QueueSource source = queue.readableSource(watched.get(), [&] {
            std::string met;
            char buffer[64];
            for (;;) {
                ssize_t got = ::read(watched.get(), buffer, sizeof buffer);
                if (got > 0) {
                    met.append(buffer, static_cast<std::size_t>(got)) += "|";
                    continue;
                }
                met += got == 0 ? "end" : errno == EAGAIN ? "nothing" : "error " + std::to_string(errno);
                break;
            }
            std::lock_guard lock(mutex);
            runs.push_back(met);
            changed.notify_all();
        });
        if (c.closedWhileWatched) {
            // The handler's reads meet the closed descriptor; the job wakes the queue, whose next poll
            // then finds the descriptor gone.
            watched.reset();
            queue.async([] {});
        }
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !runs.empty(); })) << "the handler never ran";
        }
        // The source ended after that run; jobs queued behind it still run, and it never runs again.
        queue.sync([] {});
        EXPECT_FALSE(source.isActive());
        queue.sync([] {});
        std::lock_guard lock(mutex);
        EXPECT_EQ(runs, std::vector<std::string>{c.expected});
    }
}

}  // namespace
}  // namespace velora

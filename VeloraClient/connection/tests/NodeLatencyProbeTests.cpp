/*
 * Tests the latency probe with real loopback sockets and scripted resolvers. Listener provides a
 * port that answers or one that leaves connects hanging, and probe() runs a single measurement to
 * its end. After rounding, refusal, port range, cancellation and the time limit come the two
 * bounds on parallel work: a semaphore for probes in flight and ResolverSlots for name
 * resolutions. Those tests start many probes or threads at once, count them through atomics or
 * under a mutex, and check that the slots come back.
 */
#include "VeloraClient/connection/NodeLatencyProbe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/ManualExecutor.h"
#include "runtime/TaskGroup.h"
#include "runtime/UniqueFd.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/Eventually.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/ProcessFootprint.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;

// A listener on 127.0.0.1; with `fillQueue` its accept queue is full, so further connects hang.
class Listener {
public:
    // fillQueue() needs a backlog of 0; with the default of 16 its four connections would not fill
    // the queue.
    explicit Listener(int backlog = 16) {
        socket_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays 0, so the kernel chooses one, and getsockname() reports it below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket_.get(), backlog), 0);
        socklen_t length = sizeof address;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Fills a backlog-0 queue with connections nobody accepts.
    void fillQueue() {
        // Linux still queues one connection at a backlog of 0, so four attempts are more than
        // enough.
        for (int index = 0; index < 4; ++index) {
            // Non-blocking, because a connect that finds the queue full would otherwise hold up
            // this loop.
            UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port_));
            ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Kept as a member so that the connections and pending attempts last as long as the
            // listener.
            fillers_.push_back(std::move(client));
        }
        std::this_thread::sleep_for(50ms);  // lets the handshakes of the fillers complete
    }
    int port() const { return port_; }

private:
    UniqueFd socket_;
    int port_ = 0;
    std::vector<UniqueFd> fillers_;
};

// Runs one measurement to its end on a fresh executor. Elapsed time is still real, since the
// sockets and the limits do not follow a virtual clock in these tests.
std::optional<std::int64_t> probe(const std::string& host, std::int64_t port,
                                  NodeLatencyProbe::Settings settings = {}) {
    ManualExecutor executor;
    return awaitTask(executor, NodeLatencyProbe::measure(host, port, std::move(settings)));
}

TEST(NodeLatencyProbe, RoundsDownToWholeMillisecondsButNeverBelowOne) {
    EXPECT_EQ(NodeLatencyProbe::milliseconds(0ns), 1);
    EXPECT_EQ(NodeLatencyProbe::milliseconds(400us), 1);
    // Truncated, not rounded: 1999 us gives 1 and 2999.7 ms gives 2999, while 0 ns and 400 us are
    // raised to 1.
    EXPECT_EQ(NodeLatencyProbe::milliseconds(1999us), 1);
    EXPECT_EQ(NodeLatencyProbe::milliseconds(2999700us), 2999);
}

TEST(NodeLatencyProbe, AListenerThatAnswers) {
    Listener listener;
    auto latency = probe("127.0.0.1", listener.port());
    ASSERT_TRUE(latency.has_value());
    // The real time cannot be predicted, so only the floor of 1 and a generous upper bound are
    // checked.
    EXPECT_GE(*latency, 1);
    EXPECT_LT(*latency, 3000);
    EXPECT_TRUE(probe("localhost", listener.port()).has_value()) << "a host name is resolved";
}

TEST(NodeLatencyProbe, ARefusedConnectionFailsAtOnce) {
    int port = testing::freeLoopbackPort();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe("127.0.0.1", port), std::nullopt);
    // One second is well below the default limit, so the refusal itself must have ended the probe,
    // not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(NodeLatencyProbe, PortsOutsideTheRangeMakeNoConnection) {
    // Descriptors are counted before and after, so a socket opened for an invalid port and left
    // behind would be noticed.
    const std::size_t before = testing::settledCount(testing::openDescriptors);
    for (std::int64_t port : {0, -1, 65536, 1'000'000}) EXPECT_EQ(probe("127.0.0.1", port), std::nullopt) << port;
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, before));
    // 65535 is a port: the attempt is refused, not skipped.
    NodeLatencyProbe::Settings settings;
    bool resolved = false;
    settings.resolve = [&](const std::string&, std::uint16_t port) {
        // Getting here at all shows that 65535 passed the range check. Returning no addresses then
        // ends the probe without a connection.
        resolved = port == 65535;
        return std::optional<std::vector<NodeLatencyProbe::Address>>();
    };
    probe("node.invalid", 65535, settings);
    EXPECT_TRUE(resolved);
}

TEST(NodeLatencyProbe, AnAlreadyCancelledTaskMakesNoConnection) {
    ManualExecutor executor;
    bool resolverCalled = false;
    NodeLatencyProbe::Settings settings;
    settings.resolve = [&](const std::string&, std::uint16_t) {
        resolverCalled = true;
        return std::optional<std::vector<NodeLatencyProbe::Address>>();
    };
    // The outer optional tells whether the measurement has returned, the inner one whether it
    // found a latency.
    std::optional<std::optional<std::int64_t>> result;
    auto handle = spawn(
        executor, [&]() -> Task<void> { result = co_await NodeLatencyProbe::measure("x.invalid", 443, settings); });
    // The executor has not been run yet, so the cancellation is in place before the measurement
    // can get anywhere.
    handle.cancel();
    ASSERT_TRUE(executor.runUntil([&] { return result.has_value(); }, 10s));
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_FALSE(resolverCalled);
}

TEST(NodeLatencyProbe, AConnectionThatNeverBecomesReadyEndsAtTheLimit) {
    Listener listener(0);
    listener.fillQueue();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe("127.0.0.1", listener.port()), std::nullopt);
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound proves that the attempt was pending and not refused; the upper one leaves
    // room for a busy machine.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);
}

TEST(NodeLatencyProbe, AResolverThatHangsIsAbandonedAtTheLimit) {
    // Shared with the resolver, which may still be polling the flag after this test has returned.
    auto release = std::make_shared<std::atomic<bool>>(false);
    NodeLatencyProbe::Settings settings;
    settings.limit = 300ms;
    settings.resolve = [release](const std::string&, std::uint16_t) {
        while (!*release) std::this_thread::sleep_for(5ms);
        return std::optional<std::vector<NodeLatencyProbe::Address>>(std::vector<NodeLatencyProbe::Address>(1));
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe("slow.invalid", 443, settings), std::nullopt);
    // The resolver is still blocked at this point, so the probe must have returned without waiting
    // for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    *release = true;  // the late answer is dropped
}

TEST(NodeLatencyProbe, AtMost64ProbesInFlight) {
    Listener listener(0);
    listener.fillQueue();
    // A semaphore of its own, so that the count checked at the end depends on these probes alone.
    Semaphore slots(NodeLatencyProbe::maximumInFlight);
    std::atomic<int> inFlight = 0;
    std::atomic<int> peak = 0;
    NodeLatencyProbe::Settings settings;
    settings.limit = 200ms;
    settings.slots = &slots;
    // Each probe goes through the resolver, so the resolver sees how many run at once.
    settings.resolve = [&](const std::string&, std::uint16_t port) {
        int now = ++inFlight;
        // Raises peak to now unless another thread has stored a higher value. A failed exchange
        // reloads seen, so the loop ends once seen is at least now.
        for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        // Keeps the resolutions open long enough to overlap; otherwise peak could stay at 1
        // although probes run in parallel.
        std::this_thread::sleep_for(20ms);
        --inFlight;
        // The resolver fills the generic storage as an IPv4 address, with the port in network byte
        // order, and sets the length to match.
        NodeLatencyProbe::Address address;
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ipv4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return std::optional<std::vector<NodeLatencyProbe::Address>>({address});
    };
    ManualExecutor executor;
    auto finished = awaitTask(executor, withTaskGroup<bool>([&](auto& group) -> Task<int> {
                                  // More than three times the bound, so many of the probes have to
                                  // wait for a slot.
                                  for (int index = 0; index < 200; ++index) {
                                      group.add([&]() -> Task<bool> {
                                          co_await NodeLatencyProbe::measure("node.invalid", listener.port(), settings);
                                          co_return true;
                                      });
                                  }
                                  int count = 0;
                                  while (co_await group.next()) ++count;
                                  co_return count;
                              }));
    EXPECT_EQ(finished, 200);
    EXPECT_LE(peak.load(), 64);
    // Without this check, probes that ran strictly one after another would pass the upper bound
    // too.
    EXPECT_GT(peak.load(), 1);
    // The full listener makes the probes time out, so this also checks that a timed-out probe
    // gives its slot back.
    EXPECT_EQ(slots.available(), NodeLatencyProbe::maximumInFlight);
}

// A name server slower than the limit: the probes give up on it, but the resolutions they leave
// behind keep their slots, so no more than 64 run however many probes come.
TEST(NodeLatencyProbe, AtMost64ResolutionsRunAbandonedOnesIncluded) {
    // State shared by the blocked resolutions: mutex guards the other fields, and released wakes
    // the waiting threads once open is true. It is held by shared pointer because a resolution can
    // outlast the probe that started it.
    struct Hanging {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
        int running = 0;
        int peak = 0;
    };
    auto hanging = std::make_shared<Hanging>();
    Semaphore slots(NodeLatencyProbe::maximumInFlight);
    auto resolvers = std::make_shared<ResolverSlots>(NodeLatencyProbe::maximumResolutions);
    NodeLatencyProbe::Settings settings;
    settings.limit = 50ms;
    settings.slots = &slots;
    settings.resolvers = resolvers;
    settings.resolve = [hanging](const std::string&, std::uint16_t) {
        std::unique_lock lock(hanging->mutex);
        // The count is raised inside the comparison, so peak includes this resolution; the lock
        // makes both updates one step.
        hanging->peak = std::max(hanging->peak, ++hanging->running);
        // The predicate ignores spurious wakeups and lets a resolution that starts after the
        // release pass straight through.
        hanging->released.wait(lock, [&] { return hanging->open; });
        --hanging->running;
        return std::optional<std::vector<NodeLatencyProbe::Address>>();
    };
    ManualExecutor executor;
    const int answered = awaitTask(executor, withTaskGroup<bool>([&](auto& group) -> Task<int> {
                                       for (int index = 0; index < 300; ++index) {
                                           group.add([&]() -> Task<bool> {
                                               auto latency =
                                                   co_await NodeLatencyProbe::measure("slow.invalid", 443, settings);
                                               co_return latency.has_value();
                                           });
                                       }
                                       int count = 0;
                                       while (auto next = co_await group.next()) count += *next ? 1 : 0;
                                       co_return count;
                                   }));
    // The first 64 resolutions stay blocked and keep their slots, so the later probes cannot
    // resolve either, and all 300 end without a latency.
    EXPECT_EQ(answered, 0);
    const auto running = [&] {
        std::lock_guard lock(hanging->mutex);
        return hanging->running;
    };
    // All probes have returned, yet their resolutions are still blocked. The wait allows for
    // threads that hold a slot but have not entered the resolver.
    EXPECT_TRUE(testing::eventually([&] { return running() == 64; })) << running();
    EXPECT_EQ(resolvers->running(), 64u);
    {
        std::lock_guard lock(hanging->mutex);
        EXPECT_EQ(hanging->peak, 64) << "abandoned resolutions count against the bound";
        // Set under the mutex, so a resolution cannot miss the change between testing open and
        // going to sleep.
        hanging->open = true;
    }
    hanging->released.notify_all();
    // A slot comes back when its resolution really ends, not when the probe gives up on it.
    EXPECT_TRUE(testing::eventually([&] { return resolvers->running() == 0; }));
    EXPECT_EQ(resolvers->peak(), 64u);

    // The freed slots serve the next probes.
    Listener listener;
    // With the scripted resolver cleared, "localhost" has to be looked up for real, through the
    // same ResolverSlots object that was exhausted before.
    settings.resolve = {};
    settings.limit = 3s;
    EXPECT_TRUE(probe("localhost", listener.port(), settings).has_value());
}

// A probe that waits for a slot takes the one freed by another at once, not at its own deadline.
TEST(ResolverSlots, AWaiterTakesAFreedSlotWhenItIsFreed) {
    auto resolvers = std::make_shared<ResolverSlots>(1);
    // A deadline of now means taking a free slot or giving up without a wait: this call gets the
    // only slot and the next one gets nothing.
    auto held = resolvers->acquire(std::chrono::steady_clock::now());
    ASSERT_TRUE(held);
    EXPECT_FALSE(resolvers->acquire(std::chrono::steady_clock::now())) << "the only slot is taken";

    // The waiter's deadline is far beyond the bound of this test's wait: only the release can wake it.
    auto taken = std::make_shared<std::promise<bool>>();
    auto outcome = taken->get_future();
    // The thread owns copies of both shared pointers, so it can outlive this function if it has to
    // be detached.
    std::thread waiter([resolvers, taken] {
        auto slot = resolvers->acquire(std::chrono::steady_clock::now() + 1h);
        taken->set_value(slot.has_value());
    });
    // Counted under the lock it blocks on: once seen, the waiter sleeps on the slots.
    EXPECT_TRUE(testing::eventually([&] { return resolvers->waiting() == 1; }));
    // Frees the only slot, which is the event the waiter sleeps for.
    held.reset();
    // Bounded far below the waiter's own deadline of one hour, so a lost wakeup shows up as a
    // failure instead of a long hang.
    const bool wokeByRelease = outcome.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(wokeByRelease) << "the waiter still sleeps after the slot was freed";
    if (!wokeByRelease) {
        // It would sleep until its own deadline; it holds what it uses.
        waiter.detach();
        return;
    }
    // Must come before running() is read: the waiter still holds its slot while it publishes the
    // outcome and frees it only when its function returns, so an earlier reading could give 1.
    waiter.join();
    EXPECT_TRUE(outcome.get());
    EXPECT_EQ(resolvers->running(), 0u) << "the waiter's slot went with it";
}

}  // namespace
}  // namespace velora

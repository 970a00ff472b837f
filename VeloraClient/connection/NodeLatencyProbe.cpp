/*
 * Times a TCP connection to a host, name resolution included. `measure` takes a permit, fixes one
 * start and one deadline, and hands the work to a detached thread, because resolving and polling
 * block; the coroutine waits on a `ReplyBox` for the answer. On that thread `probe` tries the host
 * as a literal address, then the resolver, and connects to the addresses one after another until
 * one is ready. Resolution and connects share the one deadline.
 */
#include "VeloraClient/connection/NodeLatencyProbe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/CurrentTask.h"
#include "runtime/ReplyBox.h"
#include "runtime/UniqueFd.h"

namespace velora::NodeLatencyProbe {
namespace {

using Clock = std::chrono::steady_clock;
using Addresses = std::optional<std::vector<Address>>;

// The port goes in as the service, so each address comes back ready for `connect`. The socket type
// hint keeps getaddrinfo from listing an address once per type.
Addresses fromAddrinfo(const char* host, std::uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0) return std::nullopt;
    std::vector<Address> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        // Skips an address that would overrun the fixed storage.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

Addresses systemResolver(const std::string& host, std::uint16_t port) {
    return fromAddrinfo(host.c_str(), port, AI_ADDRCONFIG);
}

// Runs the resolver on a thread of its own, once a resolution slot is free, and waits for it until
// the deadline. A resolver still running then is abandoned: its late answer is dropped with the
// state it shares, and its slot is freed only when it returns.
Addresses resolveBefore(const Resolver& resolver, ResolverSlots& resolvers, const std::string& host, std::uint16_t port,
                        Clock::time_point deadline) {
    // There are two levels of absence: an empty `answer` means the resolver is still running, an
    // `answer` holding nothing means the name did not resolve.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Addresses> answer;
    };
    auto slot = resolvers.acquire(deadline);
    if (!slot) return std::nullopt;
    auto shared = std::make_shared<Shared>();
    try {
        // The captures are values because the thread may outlive this call. The slot moves in too
        // and stays taken while the resolver runs.
        std::thread([shared, resolver, host, port, slot = std::move(*slot)] {
            Addresses answer;
            // An exception leaving a thread's function would end the process; here it counts as a
            // name that did not resolve.
            try {
                answer = resolver(host, port);
            } catch (...) {
            }
            std::lock_guard lock(shared->mutex);
            shared->answer = std::move(answer);
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_until(lock, deadline, [&] { return shared->answer.has_value(); })) return std::nullopt;
    return std::move(*shared->answer);
}

enum class Outcome { ready, failed, timedOut };

// One non-blocking connect, waited for until the deadline.
Outcome connectOnce(const Address& address, Clock::time_point deadline) {
    UniqueFd socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return Outcome::failed;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0)
        return Outcome::ready;
    if (errno != EINPROGRESS) return Outcome::failed;
    for (;;) {
        // Rounded up so that the last fraction of a millisecond is still waited for: 0.4 ms left
        // polls for 1 ms, where truncation would give 0 and time out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Outcome::timedOut;
        pollfd entry{socket.get(), POLLOUT, 0};
        // The cap keeps the value within an int; a longer wait just goes round the loop again.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left, 1'000'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Outcome::failed;
        if (ready == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also wakes the poll, so SO_ERROR has to tell success from failure.
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) return Outcome::failed;
        return Outcome::ready;
    }
}

// The whole probe, on its own thread: resolution, then each address in turn.
std::optional<std::int64_t> probe(const std::string& host, std::uint16_t port, const Resolver& resolver,
                                  ResolverSlots& resolvers, Clock::time_point start, Clock::time_point deadline) {
    // AI_NUMERICHOST accepts a literal address and makes a name fail without a lookup, so literals
    // need no resolution slot or extra thread.
    Addresses addresses = fromAddrinfo(host.c_str(), port, AI_NUMERICHOST);
    if (!addresses)
        addresses = resolveBefore(resolver ? resolver : Resolver(systemResolver), resolvers, host, port, deadline);
    if (!addresses) return std::nullopt;
    for (const Address& address : *addresses) {
        if (Clock::now() >= deadline) return std::nullopt;
        switch (connectOnce(address, deadline)) {
            case Outcome::ready:
                // Counted from the shared start: 20 ms of lookup, 15 ms on a refused address and
                // 30 ms on the next one give 65.
                return milliseconds(Clock::now() - start);
            case Outcome::timedOut:
                // The addresses share the deadline, so trying a later one would be pointless.
                return std::nullopt;
            case Outcome::failed:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace

std::int64_t milliseconds(Duration elapsed) {
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Semaphore& sharedSlots() {
    static Semaphore slots(maximumInFlight);
    return slots;
}

const std::shared_ptr<ResolverSlots>& sharedResolvers() {
    // Abandoned resolutions keep the slots alive while the process exits.
    static const auto resolvers = std::make_shared<ResolverSlots>(maximumResolutions);
    return resolvers;
}

Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t port, Settings settings) {
    if (isCancelled()) co_return std::nullopt;
    // Must come before the cast to 16 bits below, which would turn 65537 into 1.
    if (port < 1 || port > 65535) co_return std::nullopt;
    Semaphore& slots = settings.slots ? *settings.slots : sharedSlots();
    auto resolvers = settings.resolvers ? std::move(settings.resolvers) : sharedResolvers();
    auto permit = co_await slots.acquire();
    ReplyBox<std::optional<std::int64_t>> box;
    // The clock starts once the permit is held, so queueing behind other probes is not counted.
    // The permit stays with this coroutine until the answer is in.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(settings.limit);
    try {
        std::thread([box, host = std::move(host), port, resolver = std::move(settings.resolve),
                     resolvers = std::move(resolvers), start, deadline] {
            box.finish(probe(host, static_cast<std::uint16_t>(port), resolver, *resolvers, start, deadline));
        }).detach();
    } catch (const std::system_error&) {
        co_return std::nullopt;
    }
    co_return co_await box;
}

}  // namespace velora::NodeLatencyProbe

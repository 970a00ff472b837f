#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/connection/ResolverSlots.h"
#include "runtime/Clock.h"
#include "runtime/Semaphore.h"
#include "runtime/Task.h"

// How long a plain TCP connection to a node's server takes to become ready. Sends nothing.
namespace velora::NodeLatencyProbe {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Resolves a host name to the addresses to try, in order; may block. None when the name does not
// resolve.
using Resolver = std::function<std::optional<std::vector<Address>>(const std::string& host, std::uint16_t port)>;

// Probes in flight in the process, one socket each; and name resolutions running in the process,
// those of probes that stopped waiting for them included.
inline constexpr std::size_t maximumInFlight = 64;
inline constexpr std::size_t maximumResolutions = 64;

struct Settings {
    // Name resolution and the handshake together, from the moment the probe holds its slot. A
    // probe that finds every resolution slot taken waits for one within this limit too.
    Duration limit = std::chrono::seconds(3);
    Resolver resolve;                          // the system's resolver when empty
    Semaphore* slots = nullptr;                // the process-wide 64 slots when null
    std::shared_ptr<ResolverSlots> resolvers;  // the process-wide 64 resolution slots when null
};

// The connect time in whole milliseconds, at least 1; none for a port outside 1...65535, a task
// already cancelled, a failed connection, or one not ready within the limit. Never throws.
Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t port, Settings settings = {});

// Elapsed time in whole milliseconds, cut toward zero, never below 1.
std::int64_t milliseconds(Duration elapsed);

// The process-wide slots.
Semaphore& sharedSlots();
const std::shared_ptr<ResolverSlots>& sharedResolvers();

}  // namespace velora::NodeLatencyProbe

#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/ui/Application.h"

namespace velora {

// The system uptime in seconds, as the log uploads keep their rate-limit time.
inline double uptimeSeconds() {
    return std::chrono::duration<double>(ui::Application::shared().executor().uptime()).count();
}

// The whole seconds, rounded up, until `retryTime` (an uptime); none once it has passed.
inline std::optional<std::int64_t> remainingWholeSeconds(double retryTime) {
    double remaining = retryTime - uptimeSeconds();
    if (!(remaining > 0)) return std::nullopt;
    double seconds = std::ceil(remaining);
    if (seconds >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(seconds);
}

}  // namespace velora

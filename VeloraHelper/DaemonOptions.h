#pragma once

#include "platform/system/SystemVersion.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velora {

// How one run of the daemon is set up. The installed daemon is started without arguments and
// takes everything from its build; a test installation passes options to move the daemon into a
// temporary system root, pick a transport and shorten the time limits.
struct DaemonOptions {
    std::filesystem::path systemRoot;
    system::SystemVersion systemVersion;
    std::optional<std::chrono::milliseconds> startupTimeout;
    std::optional<std::chrono::milliseconds> readinessPoll;
    std::optional<std::chrono::milliseconds> terminationGrace;
    std::optional<std::chrono::milliseconds> proxyReapplyInterval;
    std::optional<std::chrono::milliseconds> recoveryRetry;
    std::optional<std::chrono::milliseconds> storeDeadline;  // each run of the proxy store tool
    std::optional<std::chrono::milliseconds> killGrace;      // a killed child's time to end
    std::optional<std::filesystem::path> logFile;            // error lines go here instead of the system log

    // Options: --system-root DIR, --system-version MAJOR[.MINOR], --startup-timeout-ms N,
    // --readiness-poll-ms N, --termination-grace-ms N, --proxy-interval-ms N, --recovery-retry-ms N,
    // --store-deadline-ms N, --kill-grace-ms N, --log-file PATH. No value for anything else.
    static std::optional<DaemonOptions> parse(const std::vector<std::string>& arguments);
};

}  // namespace velora

#pragma once

#include "VeloraHelper/HelperTimings.h"
#include "platform/system/SystemVersion.h"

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
    HelperTimings timings;
    std::optional<std::filesystem::path> logFile;  // error lines go here instead of the system log

    // Options: --system-root DIR, --system-version MAJOR[.MINOR], --startup-timeout-ms N,
    // --readiness-poll-ms N, --termination-grace-ms N, --proxy-interval-ms N, --recovery-retry-ms N,
    // --store-deadline-ms N, --kill-grace-ms N, --reply-wait-ms N, --service-stop-bound-ms N,
    // --log-file PATH. No value for anything else, nor for timings that leave a stop no time.
    static std::optional<DaemonOptions> parse(const std::vector<std::string>& arguments);
};

}  // namespace velora

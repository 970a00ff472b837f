#pragma once

#include "platform/process/Process.h"

#include <chrono>

namespace velora {

// The helper's time limits, each with its default declared here once. The installed daemon runs with
// the defaults; a test installation shortens some of them through the daemon's options.
struct HelperTimings {
    // How long a core may take after its launch to open its listeners (and its tunnel device).
    std::chrono::milliseconds startupTimeout{8000};
    // How often the readiness wait probes the listeners.
    std::chrono::milliseconds readinessPoll{50};
    // How long a core may take to end after SIGTERM before it is killed.
    std::chrono::milliseconds terminationGrace{5000};
    // How long a killed child (the core, a store tool) may take to end before it is taken as ended; it
    // is reaped whenever it does end.
    std::chrono::milliseconds killGrace = process::Process::defaultKillGrace;
    // How long a status waits for the core manager's queue before the state it last left answers.
    std::chrono::milliseconds statusPatience{500};
    // How often a switched system proxy is applied to stores that have appeared since.
    std::chrono::milliseconds proxyReapplyInterval{2000};
    // How often settings an earlier run left applied are tried again after a failed restore.
    std::chrono::milliseconds recoveryRetry{30'000};
    // Each run of the proxy store tool.
    std::chrono::milliseconds storeDeadline{10'000};
    // How long a framed-socket connection waits for the answer to its request before it is closed,
    // just within the client's own limit of a request.
    std::chrono::milliseconds replyWait{14'000};
};

}  // namespace velora

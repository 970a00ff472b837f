#pragma once

#include "platform/netconfig/NameServerWatchTiming.h"
#include "platform/process/Process.h"

#include <chrono>

namespace velora {

// How long the tunnel's DNS waits for the bus and resolved. A start's install tries again within
// its bound where it cannot tell that resolved is not there, the first attempt within one exchange's
// bound and each later one within twice the one before's (never past the install's); a connection's
// watch keeps trying, each time within one exchange's bound. Both back off between attempts. An
// exchange is short: the queue's other work waits behind it, a stop among it, and resolved answers
// in milliseconds unless the bus dropped its answer, which another attempt then gets.
struct TunnelDNSTiming {
    std::chrono::milliseconds installBound{8000};
    std::chrono::milliseconds exchangeBound{400};
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds longestRetry{5000};
    // How long a stop waits for resolved's answer to its revert: shorter than an exchange, so a stop
    // answers within a second even when another user keeps the bus's queue for the helper full and
    // the bus drops that answer, and a reading's exchange came before it on the queue. The call
    // reaches resolved all the same, and the settings end with the device in any case.
    std::chrono::milliseconds revertBound{300};
    // How the watch of the name servers reads the bus and rests.
    netconfig::NameServerWatchTiming watch;
};

// The helper's time limits, each with its default declared here once. The installed daemon runs with
// the defaults; a test installation shortens some of them through the daemon's options.
struct HelperTimings {
    // How long a core may take after its launch to open its listeners (and its tunnel device).
    std::chrono::milliseconds startupTimeout{8000};
    // How often the readiness wait probes the listeners.
    std::chrono::milliseconds readinessPoll{50};
    // How long a core may take to end after SIGTERM before it is killed, also during the helper's
    // own stop: only the unit's stop timeout, past the helper's end, cuts it shorter.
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
    // The tunnel's DNS, and the watch of the name servers it hands its own down to.
    TunnelDNSTiming tunnelDNS;
    // How long the service's stop (`--stop`, the unit's ExecStop) waits for the helper to end. The
    // installation writes the unit's stop timeout from it, a little longer, so the stop gives its
    // own answer rather than being killed. The helper's own stop fits within it: see stopBudget.
    std::chrono::milliseconds serviceStopBound{40'000};

    // What the helper's own stop leaves of the service's stop bound for its end: the journal's last
    // write, the revert of the tunnel's DNS, the replies going out, the exit, and the service's stop
    // seeing it.
    static constexpr std::chrono::milliseconds stopEndMargin{2000};
    // Each run of the store tool during the helper's own stop (SIGTERM) takes its limit from one
    // deadline this long after the signal (StopDeadline), and none is started once it has passed. A
    // tool killed at the deadline is waited for its kill grace, and what was not put back by then
    // stays in the journal for the next start. The core is not hurried: it keeps its termination
    // grace, and the stop's limit leaves a core still ending to its parent-death signal.
    constexpr std::chrono::milliseconds stopBudget() const { return serviceStopBound - killGrace - stopEndMargin; }
    // Past this after SIGTERM the helper ends, with status 1, whatever it is doing: a job that was
    // on its queue before the stop may have started its tools with their own limits, and a core may
    // still be taking its grace. The journal keeps what is not back; a core still running gets its
    // parent-death SIGTERM, and the unit's stop timeout bounds it from there.
    constexpr std::chrono::milliseconds stopLimit() const { return serviceStopBound - stopEndMargin / 2; }
};

// The installed helper's stop has room for the core's end and a read and a write of one store, each
// to its deadline and kill grace.
static_assert([] {
    constexpr HelperTimings installed;
    return installed.stopBudget() >=
               installed.terminationGrace + installed.killGrace + 2 * (installed.storeDeadline + installed.killGrace) &&
           installed.stopBudget() + installed.killGrace < installed.stopLimit() &&
           installed.stopLimit() < installed.serviceStopBound;
}());

}  // namespace velora

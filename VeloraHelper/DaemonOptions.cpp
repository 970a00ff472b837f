/*
 * Builds the daemon's options from name and value pairs laid over the defaults. Pairs apply in
 * order, so a repeated option keeps its last value, and one bad pair rejects the whole command
 * line. The stop budget is checked after the last pair, so the order of the timing options does
 * not matter.
 */
#include "VeloraHelper/DaemonOptions.h"

#include <charconv>

#ifndef VELORA_HELPER_SYSTEM_ROOT
// Used only when the build has not defined its own root.
#define VELORA_HELPER_SYSTEM_ROOT "/"
#endif

namespace velora {
namespace {

std::optional<std::chrono::milliseconds> milliseconds(const std::string& text) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a positive number: "250" gives 250 ms, while "", "250ms", "0", "-5"
    // and a value too large for long long give nothing.
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return std::chrono::milliseconds(value);
}

}  // namespace

std::optional<DaemonOptions> DaemonOptions::parse(const std::vector<std::string>& arguments) {
    // Timings and log file keep their own defaults, so an empty argument list goes straight to the
    // budget check with these values.
    DaemonOptions options{VELORA_HELPER_SYSTEM_ROOT, system::SystemVersion::installed()};
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        // With an odd count the last name has no value; this check also keeps the read of `i + 1`
        // in bounds.
        if (i + 1 >= arguments.size()) return std::nullopt;
        const std::string& name = arguments[i];
        const std::string& value = arguments[i + 1];
        if (name == "--system-root") {
            if (value.empty() || value.front() != '/') return std::nullopt;
            options.systemRoot = value;
        } else if (name == "--system-version") {
            auto version = system::SystemVersion::parse(value);
            if (!version) return std::nullopt;
            options.systemVersion = *version;
        } else if (name == "--log-file") {
            options.logFile = value;
        } else {
            // Names not matched above reach this point, so an unknown one is refused here for its
            // value or at the chain's end for its name.
            auto duration = milliseconds(value);
            if (!duration) return std::nullopt;
            auto& timings = options.timings;
            if (name == "--startup-timeout-ms")
                timings.startupTimeout = *duration;
            else if (name == "--readiness-poll-ms")
                timings.readinessPoll = *duration;
            else if (name == "--termination-grace-ms")
                timings.terminationGrace = *duration;
            else if (name == "--proxy-interval-ms")
                timings.proxyReapplyInterval = *duration;
            else if (name == "--recovery-retry-ms")
                timings.recoveryRetry = *duration;
            else if (name == "--store-deadline-ms")
                timings.storeDeadline = *duration;
            else if (name == "--kill-grace-ms")
                timings.killGrace = *duration;
            else if (name == "--reply-wait-ms")
                timings.replyWait = *duration;
            else if (name == "--service-stop-bound-ms")
                timings.serviceStopBound = *duration;
            else
                return std::nullopt;
        }
    }
    // A stop with no time for its steps.
    if (options.timings.stopBudget() <= std::chrono::milliseconds::zero()) return std::nullopt;
    return options;
}

}  // namespace velora

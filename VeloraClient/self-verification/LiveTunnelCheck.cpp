/*
 * Signs in, then twice connects the tunnel, checks through the probes that DNS, routes and a
 * direct HTTPS request work, and stops it again. The route interface read before the first connect
 * is the baseline for each cycle: it must differ while connected and be back after stopping. A
 * failed check throws a rejection and ends the whole check, while the optional samples only
 * report.
 */
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "VeloraClient/self-verification/VerificationRun.h"
#include "VeloraClient/self-verification/VerificationSwitches.h"
#include "runtime/CurrentTask.h"

namespace velora::ServiceVerification {
namespace {

constexpr int cycles = 2;
// The summary line spells this total out as "/12", so the two change together.
constexpr int samplesPerCycle = 12;
// The transfer tool's own limit plus a margin for starting it; a killed tool reports 9.
constexpr std::chrono::seconds runnerMargin{5};

// A direct request that can reach the internet only through the routes the tunnel installed.
std::vector<std::string> directRequest(const std::string& page, int seconds) {
    // The empty proxy and the noproxy wildcard keep curl from using a proxy, including one set in
    // its environment; --fail turns an HTTP error status into a non-zero exit.
    return {"--silent", "--fail",   "--max-time", std::to_string(seconds), "--proxy", "", "--noproxy", "*",
            page,       "--output", "/dev/null"};
}

}  // namespace

Task<void> verifyLiveTunnel(VerificationRun& run) {
    auto& probes = run.env.probes;
    const auto& settings = run.env.settings;
    auto account = run.promptForAccount();
    auto service = run.env.makeAccountService();
    // Only the node list tells whether the sign-in brought what the check needs.
    co_await service->login(account.email, account.password);
    const auto node = firstAnyTLSNode(service->nodes());
    if (!node) throw rejected("TEST_LOGIN_OR_NODE_FAILED");
    const std::string routeBefore = co_await probes.routeInterface();
    const std::array pages{settings.tracePage, settings.noContentPage, settings.successPage};

    auto controller = run.controller();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const std::string k = std::to_string(cycle);
        co_await controller->connect(*node, true, true, false, std::nullopt);
        if (controller->state.get() != VPNController::State::connected) throw rejected(controller->message.get());
        run.line("LIVE_CONNECT_" + k + "=true");
        if (!probes.tunnelDNSPresent()) throw rejected("SYSTEM_DNS_NOT_INSTALLED");
        if (!co_await probes.tunnelRoutesActive()) throw rejected("SYSTEM_ROUTES_NOT_INSTALLED");
        run.line("TUNNEL_DNS_" + k + "=true");
        const std::string routeNow = co_await probes.routeInterface();
        // Both parts are needed: if another tunnel, say utun3, already carried the traffic, the
        // name alone would pass although nothing changed.
        if (!routeNow.starts_with("utun") || routeNow == routeBefore) throw rejected("TUN_ROUTE_NOT_ACTIVE");

        // The tool gives up by itself after 12 seconds; the runner's deadline is 12 + 5 = 17.
        const auto direct = co_await probes.runProgram(settings.transferTool, directRequest(settings.noContentPage, 12),
                                                       std::chrono::seconds(12) + runnerMargin);
        if (direct != 0) throw rejected("SYSTEM_HTTPS_FAILED");

        if (run.has(VerificationSwitches::stability)) {
            int succeeded = 0;
            for (int sample = 1; sample <= samplesPerCycle; ++sample) {
                // Samples 1, 2 and 3 use indexes 0, 1 and 2, and sample 4 starts at 0 again, so
                // twelve samples ask each page four times.
                const auto& page = pages[static_cast<std::size_t>(sample - 1) % pages.size()];
                const auto status = co_await probes.runProgram(settings.transferTool, directRequest(page, 10),
                                                               std::chrono::seconds(10) + runnerMargin);
                // A failed sample is printed and left out of the count, but does not reject the
                // run.
                if (status == 0) ++succeeded;
                run.line("SAMPLE_" + k + "_" + std::to_string(sample) + "=" + (status == 0 ? "true" : "false") +
                         "; CURL_CODE=" + std::to_string(status));
                run.flush();
                co_await sleepFor(std::chrono::seconds(1));
            }
            run.line("SYSTEM_REQUESTS_" + k + "=" + std::to_string(succeeded) + "/12");
        }

        co_await controller->stop();
        // The controller's own state is not enough: route and DNS are read again through the
        // probes, and must be back before the next cycle starts.
        if (controller->state.get() != VPNController::State::idle) throw rejected("ROUTE_NOT_RESTORED");
        // Named: GCC 12 compared a string temporary of an awaited call in a condition wrongly (seen with
        // the address sanitizer).
        const std::string routeAfter = co_await probes.routeInterface();
        if (routeAfter != routeBefore) throw rejected("ROUTE_NOT_RESTORED");
        if (probes.tunnelDNSPresent()) throw rejected("SYSTEM_DNS_NOT_RESTORED");
        run.line("LIVE_DISCONNECT_" + k + "=true; ROUTE_RESTORED=true");
    }
    service->logout();
}

}  // namespace velora::ServiceVerification

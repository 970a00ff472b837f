#include <chrono>
#include <string>

#include "VeloraClient/connection/CoreConfiguration.h"
#include "VeloraClient/self-verification/VerificationRun.h"
#include "runtime/CurrentTask.h"

namespace velora::ServiceVerification {
namespace {

// The core only has to start with it: no traffic goes through this node, whose host resolves
// nowhere.
const VeloraNode syntheticNode{0, "Synthetic", "AnyTLS", "anytls://pelk@node.example:443"};
constexpr const char* syntheticToken = "pelk";

}  // namespace

Task<void> installService(VerificationRun& run) {
    co_await run.env.helper->install();
    run.line("SERVICE_INSTALLED");
}

Task<void> verifyServiceStartStop(VerificationRun& run) {
    auto& helper = *run.env.helper;
    const std::int64_t port = run.env.uniform(20'000, 55'000);
    CoreConfiguration::Options options;
    options.tun = false;
    const Bytes configuration =
        CoreConfiguration::make(syntheticNode, false, port, syntheticToken, std::nullopt, options);
    for (int cycle = 1; cycle <= 2; ++cycle) {
        co_await helper.start(configuration);
        if (!(co_await helper.status()).first) throw ServiceError(ServiceError::unavailable);
        co_await helper.stop();
        if ((co_await helper.status()).first) throw ServiceError(ServiceError::unavailable);
        // The next cycle, and the run's exit, open a fresh link.
        helper.disconnect();
        co_await sleepFor(std::chrono::milliseconds(200));
        run.line("SERVICE_START_STOP_" + std::to_string(cycle) + "=true");
    }
}

}  // namespace velora::ServiceVerification

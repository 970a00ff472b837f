#include "VeloraClient/connection/CoreConfiguration.h"
#include "VeloraClient/shell/MenuBarController.h"
#include "runtime/CurrentTask.h"
#include "runtime/RunInBackground.h"
#include "runtime/TaskGroup.h"

namespace velora {
namespace {

struct ProbeTarget {
    std::int64_t id;
    std::string host;
    std::int64_t port;
};

// Nodes with a TCP server: Hy2 has none, and a node without host or port cannot be probed.
std::vector<ProbeTarget> probeTargets(const std::vector<VeloraNode>& nodes) {
    std::vector<ProbeTarget> targets;
    for (const VeloraNode& node : nodes) {
        if (node.protocolName == "Hy2") continue;
        nlohmann::json outbound;
        try {
            outbound = CoreConfiguration::outbound(node);
        } catch (...) {
            continue;
        }
        const auto server = outbound.find("server");
        const auto port = outbound.find("server_port");
        if (server == outbound.end() || !server->is_string()) continue;
        if (port == outbound.end() || !port->is_number_integer()) continue;
        targets.push_back({node.id, server->get<std::string>(), port->get<std::int64_t>()});
    }
    return targets;
}

// Probes started per turn of the main loop: each is a task of its own, and tens of thousands of them
// made in one go would hold the main thread.
constexpr std::size_t probesPerTurn = 1000;

}  // namespace

// Probes every node at once; a new measurement cancels the last one, whose late results never land
// in the new table.
void MenuBarController::measureLatencies() {
    if (latencyTask_) latencyTask_->cancel();
    clearLatencies();
    if (vpn_->hasSession()) return;
    latencyTask_ = spawn(executor_, [self = shared_from_this(), nodes = velora_->sharedNodes()]() -> Task<void> {
        // Each node's outbound is worked out on a worker: thousands of nodes take seconds.
        auto finding = runInBackground([nodes] { return probeTargets(*nodes); });
        const std::vector<ProbeTarget> targets = co_await std::move(finding);
        if (isCancelled()) co_return;
        using Result = std::pair<std::int64_t, std::optional<std::int64_t>>;
        auto probeAll = [&](TaskGroup<Result>& group) -> Task<void> {
            for (std::size_t index = 0; index < targets.size(); ++index) {
                if (index > 0 && index % probesPerTurn == 0) {
                    co_await yieldNow();
                    if (isCancelled()) {
                        group.cancelAll();
                        co_return;
                    }
                }
                group.add([measure = self->parts_.measureLatency, target = targets[index]]() -> Task<Result> {
                    co_return Result{target.id, co_await measure(target.host, target.port)};
                });
            }
            while (auto result = co_await group.next()) {
                if (isCancelled()) {
                    group.cancelAll();
                    co_return;
                }
                self->setLatency(result->first, result->second);
            }
        };
        co_await withTaskGroup<Result>(probeAll);
    });
}

void MenuBarController::retestLatency() {
    measureLatencies();
}

}  // namespace velora

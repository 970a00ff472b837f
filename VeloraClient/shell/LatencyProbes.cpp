#include "VeloraClient/shell/LatencyProbes.h"

#include <utility>

#include "VeloraClient/connection/CoreConfiguration.h"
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

LatencyProbes::LatencyProbes(MainExecutor& executor, Measure measure)
    : executor_(executor), measure_(std::move(measure)) {}

LatencyProbes::~LatencyProbes() {
    cancel();
}

void LatencyProbes::cancel() {
    if (task_) task_->cancel();
    task_.reset();
}

void LatencyProbes::forget() {
    cancel();
    table_->latencies.clear();
    ++table_->version;
}

void LatencyProbes::measure(std::shared_ptr<const std::vector<VeloraNode>> nodes) {
    forget();
    task_ = spawn(executor_, [table = table_, measure = measure_, nodes = std::move(nodes)]() -> Task<void> {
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
                group.add([measure, target = targets[index]]() -> Task<Result> {
                    co_return Result{target.id, co_await measure(target.host, target.port)};
                });
            }
            while (auto result = co_await group.next()) {
                if (isCancelled()) {
                    group.cancelAll();
                    co_return;
                }
                if (!result->second) continue;
                table->latencies[result->first] = *result->second;
                ++table->version;
            }
        };
        co_await withTaskGroup<Result>(probeAll);
    });
}

}  // namespace velora

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/account/VeloraNode.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "runtime/TaskHandle.h"

namespace velora {

// The servers' latencies: a TCP handshake with each server that has a TCP port, all probed at once.
// A new measurement cancels the last one, whose late results never land in the new table. Main
// executor only.
class LatencyProbes {
public:
    // A TCP connect time in milliseconds, none on failure.
    using Measure = std::function<Task<std::optional<std::int64_t>>(std::string host, std::int64_t port)>;

    LatencyProbes(MainExecutor& executor, Measure measure);
    // Cancels a measurement under way.
    ~LatencyProbes();
    LatencyProbes(const LatencyProbes&) = delete;
    LatencyProbes& operator=(const LatencyProbes&) = delete;

    // Forgets every latency and probes `nodes` afresh.
    void measure(std::shared_ptr<const std::vector<VeloraNode>> nodes);
    // Cancels a measurement under way and forgets every latency.
    void forget();

    // Milliseconds by node id, of the nodes measured so far.
    const std::map<std::int64_t, std::int64_t>& latencies() const { return table_->latencies; }
    // Counts the changes of the table.
    std::uint64_t version() const { return table_->version; }

private:
    // Shared with the measurement's task, which may resume once more after the probes are gone.
    struct Table {
        std::map<std::int64_t, std::int64_t> latencies;
        std::uint64_t version = 0;
    };

    void cancel();

    MainExecutor& executor_;
    Measure measure_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
    std::optional<TaskHandle> task_;
};

}  // namespace velora

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/account/VeloraNode.h"
#include "VeloraClient/shell/LatencyProbes.h"
#include "platform/statusitem/Menu.h"
#include "runtime/MainExecutor.h"

namespace velora {

// The status menu's server list: an item a server (its latency and name, checked when selected), a
// separator and the latency test. Tens of thousands of servers are placed a slice per turn of the
// main loop, reusing the item of a server that kept its id and link, so a change of a latency or of
// the selection moves nothing. Main executor only.
class ServerMenu {
public:
    // What the list shows; a refresh compares it with the last one shown.
    struct State {
        bool signedIn = false;
        bool locked = false;
        bool canTestLatency = false;
        std::optional<std::int64_t> selectedNodeID;
        // The service's list, compared by identity (a change of the nodes is a new list), and the
        // count of changes of the latencies: a refresh neither copies nor compares tens of
        // thousands of servers.
        std::shared_ptr<const std::vector<VeloraNode>> nodes;
        std::uint64_t latenciesVersion = 0;
        bool operator==(const State&) const = default;
    };

    // The titles show the latencies `probes` measured.
    ServerMenu(MainExecutor& executor, const LatencyProbes& probes);
    ~ServerMenu();
    ServerMenu(const ServerMenu&) = delete;
    ServerMenu& operator=(const ServerMenu&) = delete;

    // A server's item sends "selectNode:" to `target` (the server's id its tag, its link the
    // represented object), the latency test "retestLatency"; the menu's openings reach `delegate`.
    void attach(const std::weak_ptr<statusitem::MenuTarget>& target, std::weak_ptr<statusitem::MenuDelegate> delegate);
    const std::shared_ptr<statusitem::Menu>& menu() const { return menu_; }

    // Shows `state` from now on; the servers are in place a few turns later.
    void show(const State& state);

private:
    struct Build;
    void continueBuild(const std::shared_ptr<Build>& build);

    MainExecutor& executor_;
    const LatencyProbes& probes_;
    std::weak_ptr<statusitem::MenuTarget> target_;
    std::shared_ptr<statusitem::Menu> menu_;
    std::shared_ptr<statusitem::MenuItem> emptyItem_;
    std::shared_ptr<statusitem::MenuItem> separator_;
    std::shared_ptr<statusitem::MenuItem> latencyItem_;
    // The list being filled; none when it is complete.
    std::shared_ptr<Build> build_;
};

}  // namespace velora

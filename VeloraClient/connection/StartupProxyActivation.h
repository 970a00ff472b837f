#pragma once

#include <optional>
#include <vector>

#include "VeloraClient/account/VeloraNode.h"
#include "VeloraClient/connection/NodeSelectionStore.h"

namespace velora {

class UserDefaults;

// The gate of the automatic connection at start-up: while pending, and once the helper, the
// subscription and the account are ready, it names the node to connect. Main executor only.
struct StartupProxyActivation {
    bool pending = true;

    // The remembered or a randomly chosen node when the gate is pending and all three are ready
    // (which may remember the node and save the automatic mode); otherwise none, and nothing is read
    // or written. The gate stays as it is either way.
    template <class Defaults>
    std::optional<VeloraNode> nodeIfReady(const std::vector<VeloraNode>& nodes, bool serviceReady,
                                          bool subscriptionUpdated, bool eligibleAccount, Defaults& defaults) const {
        if (!pending || !serviceReady || !subscriptionUpdated || !eligibleAccount) return std::nullopt;
        return NodeSelectionStore::automaticStartupNode(nodes, defaults);
    }
    // The same over the standard user defaults.
    std::optional<VeloraNode> nodeIfReady(const std::vector<VeloraNode>& nodes, bool serviceReady,
                                          bool subscriptionUpdated, bool eligibleAccount) const;

    void cancel() { pending = false; }
};

}  // namespace velora

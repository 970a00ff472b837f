/*
 * Binds the templated gate to the standard user defaults, so the conditions are tested in one
 * place and callers need not supply a store.
 */
#include "VeloraClient/connection/StartupProxyActivation.h"

#include "platform/defaults/UserDefaults.h"

namespace velora {

std::optional<VeloraNode> StartupProxyActivation::nodeIfReady(const std::vector<VeloraNode>& nodes, bool serviceReady,
                                                              bool subscriptionUpdated, bool eligibleAccount) const {
    return nodeIfReady(nodes, serviceReady, subscriptionUpdated, eligibleAccount, UserDefaults::standard());
}

}  // namespace velora

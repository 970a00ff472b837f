/*
 * Merges three observable values of the service into one subscription whose observer takes no
 * arguments.
 */
#include "VeloraClient/shell/PrivilegedServiceControl.h"

#include <vector>

namespace velora {

Subscription PrivilegedServiceControl::observeWillChange(std::function<void()> observer) {
    auto subscriptions = std::make_shared<std::vector<Subscription>>();
    subscriptions->push_back(service_->isInstalled.subscribe([observer](bool) { observer(); }));
    subscriptions->push_back(service_->working.subscribe([observer](bool) { observer(); }));
    subscriptions->push_back(service_->message.subscribe([observer](const std::string&) { observer(); }));
    // The returned handle keeps the vector alive, and clearing it drops the three subscriptions
    // together.
    return Subscription([subscriptions] { subscriptions->clear(); });
}

}  // namespace velora

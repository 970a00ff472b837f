/*
 * Carries out the proxy and server choices made in the menu. The menu handlers check the
 * preconditions, set choosingProxy_, refresh the display and spawn a task; chooseProxy or
 * switchNode then does the waiting and clears the flag at its end. Each proxy choice also draws a
 * new resumeGeneration_, which outdates earlier choices and paused sessions alike. The selected
 * node lives in velora_ and is written to the defaults through rememberSelection.
 */
#include "VeloraClient/connection/NodeSelectionStore.h"
#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/shell/ProxyMenuInteraction.h"

namespace velora {

void MenuBarController::selectProxyChoice(statusitem::MenuItem& sender) {
    if (locked()) return;
    const auto choice = proxyMenuChoice(sender.tag());
    if (!choice) return;
    // Every choice but stopping needs an account and a selected node; without them the click leads
    // to the login and starts no task.
    if (choice != ProxyMenuChoice::stopped && (!velora_->account() || !velora_->selectedNode())) {
        showLoginIfNeeded();
        return;
    }
    startupProxy_.cancel();
    choosingProxy_ = true;
    // The new value invalidates snapshots held by a pause or renewal, so restoreVPN will not
    // reconnect over this choice. The copy goes to the task, which can tell by it whether a later
    // click has taken over.
    resumeGeneration_ = crypto::Uuid::random();
    const crypto::Uuid generation = resumeGeneration_;
    refreshPresentation();
    spawnTask([choice = *choice, generation](std::shared_ptr<MenuBarController> self) -> Task<void> {
        co_await self->chooseProxy(choice, generation);
    });
}

Task<void> MenuBarController::chooseProxy(ProxyMenuChoice choice, crypto::Uuid generation) {
    using State = VPNController::State;
    std::optional<ConnectionMode> activeMode;
    // Stays empty unless connected, so a stored mode is not mistaken for a running one.
    if (vpn_->state.get() == State::connected) activeMode = mode();
    std::function<bool()> isCurrent = [this, generation] { return resumeGeneration_ == generation; };
    std::function<Task<bool>()> stop = [this]() -> Task<bool> {
        co_await vpn_->stop();
        co_return vpn_->state.get() == State::idle;
    };
    std::function<Task<void>(ConnectionMode)> start = [this](ConnectionMode target) -> Task<void> {
        const State state = vpn_->state.get();
        // Starts only from idle or an unavailable service; in any other state the stored mode is
        // left untouched too.
        if (state != State::idle && state != State::serviceUnavailable) co_return;
        // The mode is stored before connectSelected runs, since that method takes no mode and
        // passes mode() to the connection.
        defaults_.set(ConnectionMode::defaultsKey, plist::PlistValue(std::string(target.rawValue())));
        co_await connectSelected();
    };
    // Exceptions end here so that the flag below is cleared whatever the outcome.
    try {
        co_await ProxyMenuInteraction::apply(choice, activeMode, isCurrent, stop, start);
    } catch (...) {
        // The session's own outcome is in its state; nothing else can fail here.
    }
    choosingProxy_ = false;
    refreshPresentation();
}

Task<void> MenuBarController::connectSelected() {
    const auto node = velora_->selectedNode();
    if (!node || !velora_->account()) {
        showLoginIfNeeded();
        co_return;
    }
    co_await vpn_->connect(*node, mode());
    if (vpn_->state.get() != VPNController::State::connected) showConnectionFailureNotice();
}

void MenuBarController::selectNode(statusitem::MenuItem& sender) {
    if (locked()) return;
    // Picking the node already selected does nothing, even while disconnected.
    if (velora_->selectedNodeID() == sender.tag()) return;
    const bool wasConnected = vpn_->state.get() == VPNController::State::connected;
    // Read before the selection changes, because switchNode may have to put it back.
    const std::optional<std::int64_t> previous = velora_->selectedNodeID();
    velora_->setSelectedNodeID(sender.tag());
    rememberSelection();
    // Without a connected session the choice is only remembered; no connection is started.
    if (!wasConnected) return;
    const auto node = velora_->selectedNode();
    if (!node) return;
    choosingProxy_ = true;
    refreshPresentation();
    spawnTask([node = *node, previous](std::shared_ptr<MenuBarController> self) -> Task<void> {
        co_await self->switchNode(node, previous);
    });
}

// The new configuration is prepared before the old session stops; when preparing fails the old
// session survives and the selection goes back to it.
Task<void> MenuBarController::switchNode(VeloraNode node, std::optional<std::int64_t> previous) {
    bool switched = false;
    try {
        switched = co_await vpn_->switchConnection(node, mode());
    } catch (...) {
    }
    if (!switched) {
        // Both a false result and an exception arrive here. If the session is no longer connected
        // there is no old node to return to, so the new selection stays.
        if (vpn_->state.get() == VPNController::State::connected) {
            velora_->setSelectedNodeID(previous);
            rememberSelection();
        }
        showConnectionFailureNotice();
    }
    choosingProxy_ = false;
    refreshPresentation();
}

void MenuBarController::rememberSelection() {
    NodeSelectionStore::remember(velora_->selectedNode(), defaults_);
}

void MenuBarController::copyProxy() {
    if (auto command = vpn_->terminalProxyCommand()) parts_.copyText(*command);
}

}  // namespace velora

/*
 * Lets an operation run with the VPN paused and brings the session back afterwards. withVPNPaused
 * takes a snapshot with captureVPN and hands it to VPNPauseTransaction together with the stop, the
 * operation and the resume step. restoreVPN then checks again whether reconnecting still makes
 * sense, because accounts, nodes and user choices can change while the operation is awaited. The
 * renewal flow uses the same capture, stop and restore methods directly.
 */
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/connection/VPNPauseTransaction.h"
#include "VeloraClient/shell/MenuBarController.h"

namespace velora {

// The stop and resume functions hold a plain this, so the caller must keep the controller alive
// until the task ends. With restoreAfterSuccessfulUpdate false, a node update whose outcome is
// "updated" leaves the session stopped.
template <class T>
Task<T> MenuBarController::withVPNPaused(bool restoreAfterSuccessfulUpdate, std::function<Task<T>()> operation) {
    const std::optional<ResumeSnapshot> snapshot = captureVPN();
    std::function<Task<void>()> stop = [this] { return stopVPNForNetworkOperation(); };
    std::function<Task<void>(ResumeSnapshot)> resume =
        [this, restoreAfterSuccessfulUpdate](ResumeSnapshot paused) -> Task<void> {
        if (!restoreAfterSuccessfulUpdate && velora_->nodeUpdateOutcome() == NodeUpdateOutcome::updated) co_return;
        co_await restoreVPN(std::move(paused));
    };
    co_return co_await VPNPauseTransaction::run(snapshot, stop, operation, resume);
}

// The template body is visible only in this source file, so each result type used elsewhere needs
// an instantiation here, or linking fails.
template Task<bool> MenuBarController::withVPNPaused(bool, std::function<Task<bool>()>);
template Task<std::pair<bool, std::optional<std::string>>> MenuBarController::withVPNPaused(
    bool, std::function<Task<std::pair<bool, std::optional<std::string>>>()>);

// Yields a snapshot only for a connected session with a known node. The generation stored with it
// lets restoreVPN notice a later user choice.
std::optional<MenuBarController::ResumeSnapshot> MenuBarController::captureVPN() const {
    if (vpn_->state.get() != VPNController::State::connected) return std::nullopt;
    std::optional<VeloraNode> node = vpn_->activeNode();
    if (!node) node = velora_->selectedNode();
    if (!node) return std::nullopt;
    return ResumeSnapshot{*node, mode(), resumeGeneration_};
}

Task<void> MenuBarController::stopVPNForNetworkOperation() {
    co_await vpn_->stop();
    // Any state other than idle after the stop counts as a failure, so callers see an exception
    // instead of carrying on with the VPN still up.
    if (vpn_->state.get() == VPNController::State::idle) co_return;
    throw ServiceError(ServiceError::unavailable);
}

// Brings back the paused session only while nothing has overtaken it; a failed reconnect shows
// in the session's own state.
Task<void> MenuBarController::restoreVPN(ResumeSnapshot snapshot) {
    // selectProxyChoice and clearRenewalResume replace the generation, which makes older snapshots
    // void.
    if (snapshot.generation != resumeGeneration_) co_return;
    if (velora_->credentialsRejected()) co_return;
    const auto& account = velora_->account();
    if (!account || account->hasNoPlan()) co_return;
    if (vpn_->state.get() != VPNController::State::idle) co_return;
    if (renewalSessionActive_) co_return;

    const auto& nodes = velora_->nodes();
    auto byURI = [&nodes](const std::string& uri) -> std::optional<VeloraNode> {
        for (const VeloraNode& node : nodes) {
            if (node.uri == uri) return node;
        }
        return std::nullopt;
    };
    // Prefers the paused node's link, then the current selection, then the snapshot itself. If
    // link A has left the list and B is selected, B is connected.
    VeloraNode chosen = byURI(snapshot.node.uri).value_or(velora_->selectedNode().value_or(snapshot.node));
    // The id is taken from the current list. A chosen node that is no longer listed is still
    // connected, but the selection stays as it is.
    if (auto listed = byURI(chosen.uri)) velora_->setSelectedNodeID(listed->id);
    co_await vpn_->connect(chosen, snapshot.mode);
}

}  // namespace velora

/*
 * Opens the renewal destination with the VPN stopped first, either in the external browser or in
 * the client's own. renewalTransition_ marks the asynchronous stretches at both ends, while
 * renewalSessionActive_ marks the time the client's own browser is in use. For that browser the
 * paused session waits in renewalResumeSnapshot_ until renewalDidClose takes it out and passes it
 * to restoreVPN.
 */
#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

// While the renewal page is open the proxy stays off; closing it brings the paused session back.
void MenuBarController::openWebsite() {
    // Tested before locked(), so a second click can reach the open browser even while the rest of
    // the menu is locked.
    if (renewalSessionActive_) {
        if (renewalBrowser_) renewalBrowser_->bringToFront();
        return;
    }
    if (locked()) return;
    renewalTransition_ = true;
    refreshPresentation();
    spawnTask([](std::shared_ptr<MenuBarController> self) -> Task<void> { co_await self->openRenewal(); });
}

Task<void> MenuBarController::openRenewal() {
    const std::optional<ResumeSnapshot> snapshot = captureVPN();
    std::exception_ptr stopError;
    if (snapshot) {
        try {
            co_await stopVPNForNetworkOperation();
        } catch (...) {
            // The error is kept rather than handled here, so that the common ending below still
            // clears the transition flag.
            stopError = std::current_exception();
        }
    }
    if (stopError) {
        connectionFailureNotice_->show(L10n::errorMessage(stopError), false);
    } else {
        const RenewalDestination destination = velora_->renewalDestination();
        if (destination.kind == RenewalDestination::website) {
            parts_.record("renewal.external", {{"host", DiagnosticLog::endpoint(destination.url)}});
            parts_.openURL(destination.url);
        } else {
            if (!renewalBrowser_) renewalBrowser_ = parts_.makeRenewal();
            // Snapshot, session flag and close handler are all set before the page opens, so a
            // close finds them in place.
            renewalResumeSnapshot_ = snapshot;
            renewalSessionActive_ = true;
            renewalBrowser_->onClose = [weak = weak()] {
                if (auto self = weak.lock()) self->renewalDidClose();
            };
            if (destination.kind == RenewalDestination::embedded) {
                parts_.record("renewal.open", {{"host", DiagnosticLog::endpoint(destination.url)}});
                renewalBrowser_->open(destination.url, domains_->current().get().websiteURL());
            } else {
                renewalBrowser_->openForSubaccount(destination.url);
            }
        }
    }
    renewalTransition_ = false;
    refreshPresentation();
}

void MenuBarController::renewalDidClose() {
    parts_.record("renewal.closed", {});
    // A close after clearRenewalResume, or a second close, is recorded but restores nothing.
    if (!renewalSessionActive_) return;
    // Taking the snapshot out of the member means one session is resumed at most once.
    std::optional<ResumeSnapshot> snapshot = std::exchange(renewalResumeSnapshot_, std::nullopt);
    // Must be cleared before the task runs, because restoreVPN gives up while a renewal session is
    // active.
    renewalSessionActive_ = false;
    renewalTransition_ = true;
    spawnTask([snapshot = std::move(snapshot)](std::shared_ptr<MenuBarController> self) -> Task<void> {
        if (snapshot) co_await self->restoreVPN(*snapshot);
        self->renewalTransition_ = false;
        self->refreshPresentation();
    });
}

void MenuBarController::clearRenewalResume() {
    // Clearing the member does not reach a snapshot already moved into a running task; the new
    // generation makes restoreVPN drop that one as well.
    resumeGeneration_ = crypto::Uuid::random();
    renewalResumeSnapshot_.reset();
    renewalSessionActive_ = false;
    if (renewalBrowser_) renewalBrowser_->onClose = nullptr;
}

}  // namespace velora

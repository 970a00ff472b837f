/*
 * Updates the server lines on a timer and on request. Both paths meet in updateServerLines, which
 * keeps updatingNodes_ set around the work, while the refresh itself runs with the VPN paused. The
 * outcome can sign the account out, show a notice, or start the proxy and measure latencies. Only
 * the timer path uses the returned error, to choose the delay before its next run.
 */
#include "VeloraClient/account/AccountSignOut.h"
#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

// Cancels the pending timer first, so one schedule replaces another. The callbacks hold weak
// pointers and a waiting timer does not keep the controller alive; once the task has locked it,
// self does so until refreshOnTimer ends.
void MenuBarController::scheduleSubscriptionRefresh(std::chrono::seconds delay) {
    if (subscriptionRefreshTimer_) subscriptionRefreshTimer_->cancel();
    subscriptionRefreshTimer_ = executor_.after(delay, [weak = weak(), &executor = executor_] {
        spawn(executor, [weak]() -> Task<void> {
            if (auto self = weak.lock()) co_await self->refreshOnTimer();
        });
    });
}

Task<void> MenuBarController::refreshOnTimer() {
    // Firing does not clear the handle, so an empty one means there is no schedule to continue.
    // The same test follows the update, because the handle can change during the wait.
    if (!subscriptionRefreshTimer_) co_return;
    if (locked()) {
        scheduleSubscriptionRefresh(subscriptionRefreshBusyDelay);
        co_return;
    }
    const std::optional<VeloraError> outcome = co_await updateServerLines(true);
    if (!subscriptionRefreshTimer_) co_return;
    // Only serviceUnavailable selects the retry delay; nullopt and other errors go back to the
    // regular interval.
    scheduleSubscriptionRefresh(outcome == VeloraError(VeloraError::serviceUnavailable) ? subscriptionRefreshRetryDelay
                                                                                        : subscriptionRefreshInterval);
}

// nullopt is not a sign of success: it is also returned when the update was skipped, or when a
// failure was already shown or led to a sign-out.
Task<std::optional<VeloraError>> MenuBarController::updateServerLines(bool scheduled) {
    if (locked() || !velora_->account()) co_return std::nullopt;
    const bool revoked = defaults_.boolean(AccountSignOut::revokedKey).value_or(false);
    // A scheduled run leaves an unfinished sign-out alone, while a manual one goes on and
    // completes it in updateServerLinesWhileFlagged.
    if (scheduled && revoked) co_return std::nullopt;
    updatingNodes_ = true;
    refreshPresentation();
    const std::optional<VeloraError> result = co_await updateServerLinesWhileFlagged(scheduled, revoked);
    updatingNodes_ = false;
    refreshPresentation();
    co_return result;
}

// Every way out of here returns to the caller, which clears the flag after all follow-up steps.
Task<std::optional<VeloraError>> MenuBarController::updateServerLinesWhileFlagged(bool scheduled, bool revoked) {
    const std::string signInAgain = L10n::text("请重新登录后更新服务器线路。");
    if (revoked) {
        co_await performSignOut(signInAgain);
        co_return std::nullopt;
    }
    std::optional<SavedCredentials> saved;
    try {
        // An error while reading keeps the account and shows a notice; a login that is simply
        // absent leads to a sign-out.
        saved = co_await savedLogin_.load();
    } catch (...) {
        connectionFailureNotice_->show(L10n::text("节点更新失败"), false);
        co_return std::nullopt;
    }
    if (!saved) {
        co_await performSignOut(signInAgain);
        co_return std::nullopt;
    }
    using Refresh = std::pair<bool, std::optional<std::string>>;
    std::optional<Refresh> refresh;
    // Capturing saved by reference works because this coroutine waits for update to finish before
    // saved goes out of scope.
    std::function<Task<Refresh>()> update = [this, scheduled, &saved]() -> Task<Refresh> {
        const bool refreshed = co_await velora_->refreshServerLines(saved->email, saved->password,
                                                                    acceptingCallback(saved->email, saved->password));
        co_await authenticatedLoginSaved();
        // An exceeded device quota ends the login only on a scheduled run. The new
        // resumeGeneration_ keeps the paused session from coming back, and a message in the second
        // value tells the code after the pause to sign out.
        if (velora_->loginRequiresSignOut() ||
            (scheduled && velora_->deviceError() == VeloraError(VeloraError::planDeviceQuotaExceeded))) {
            resumeGeneration_ = crypto::Uuid::random();
            co_return Refresh{refreshed, velora_->message()};
        }
        co_return Refresh{refreshed, std::nullopt};
    };
    try {
        refresh = co_await withVPNPaused<Refresh>(true, update);
    } catch (...) {
        connectionFailureNotice_->show(L10n::text("节点更新失败"), false);
        co_return std::nullopt;
    }
    if (refresh->second) {
        // Taken before the sign-out, which calls logout() on the same service.
        const std::optional<VeloraError> noted = velora_->lastServerLinesError();
        if (velora_->loginRequiresSignOut()) {
            co_await signOutAfterLoginRejection(*refresh->second, saved->email);
        } else {
            co_await performSignOut(*refresh->second, saved->email);
        }
        co_return noted;
    }
    // A scheduled run ends quietly here; its caller turns this error into the retry delay.
    if (scheduled && velora_->lastServerLinesError() == VeloraError(VeloraError::serviceUnavailable)) {
        co_return VeloraError(VeloraError::serviceUnavailable);
    }
    co_await showNodeUpdateNotice();
    if (velora_->credentialsRejected()) {
        co_await signOutAfterSavedCredentialsRejected();
        co_return std::nullopt;
    }
    if (!velora_->lastLoginSucceeded() && !velora_->deviceError()) {
        connectionFailureNotice_->show(velora_->message(), false);
    }
    if (refresh->first) {
        co_await startAutomaticProxyIfReady();
        rememberSelection();
        measureLatencies();
    }
    co_return std::nullopt;
}

void MenuBarController::refreshNodes() {
    spawnTask([](std::shared_ptr<MenuBarController> self) -> Task<void> { co_await self->updateServerLines(false); });
}

}  // namespace velora

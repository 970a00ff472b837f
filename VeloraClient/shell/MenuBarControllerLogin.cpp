/*
 * Carries a sign-in from the submitted form to the automatic connection. `submitLogin` raises
 * `signingIn_` and starts `submitLoginTask`, which logs in with the VPN paused. The accepting
 * callback queues the save of the login and leaves a reply box in `authenticatedSave_`, which the
 * sign-in awaits before it goes on. Then follow the node notice, the latency probes and the
 * connection, or a sign-out when the credentials were rejected.
 */
#include "VeloraClient/account/AccountSignOut.h"
#include "VeloraClient/connection/NodeSelectionStore.h"
#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"

namespace velora {

// The flag is set before the task is spawned, so a second submission finds `locked()` true even if
// the task has not yet run.
void MenuBarController::submitLogin(std::string email, std::string password) {
    if (locked()) return;
    signingIn_ = true;
    login_->setBusy(true);
    login_->setMessage("");
    spawnTask([email = std::move(email),
               password = std::move(password)](std::shared_ptr<MenuBarController> self) -> Task<void> {
        co_await self->submitLoginTask(email, password);
    });
}

Task<void> MenuBarController::submitLoginTask(std::string email, std::string password) {
    // After the try block just one of these two is set, which is why `*signedIn` may be read once
    // `pauseError` is empty.
    std::optional<bool> signedIn;
    std::exception_ptr pauseError;
    // Closures handed to a coroutine are named first: g++ 12 mishandles temporaries converted to
    // std::function inside a co_await expression.
    std::function<Task<bool>()> signIn = [this, email, password]() -> Task<bool> {
        const bool signedIn = co_await velora_->login(email, password, acceptingCallback(email, password));
        co_await authenticatedLoginSaved();
        co_return signedIn;
    };
    try {
        // `false` is `restoreAfterSuccessfulUpdate`: after a successful sign-in, connecting is
        // left to `startAutomaticProxyIfReady` below.
        signedIn = co_await withVPNPaused<bool>(false, signIn);
    } catch (...) {
        pauseError = std::current_exception();
    }
    if (pauseError) {
        login_->setMessage(L10n::errorMessage(pauseError));
    } else {
        // Runs for a failed login too; the method itself sorts out which outcomes deserve a
        // notice.
        co_await showNodeUpdateNotice();
        if (*signedIn) {
            measureLatencies();
            // A fresh activation replaces what an earlier sign-in left, including its `cancel()`,
            // so this one gets its own automatic connection.
            startupProxy_ = StartupProxyActivation{};
            co_await startAutomaticProxyIfReady();
            refreshPresentation();
        } else if (velora_->credentialsRejected()) {
            co_await performSignOut(velora_->message(), email);
        } else {
            login_->setMessage(velora_->message());
        }
    }
    // Cleared before the refresh, which would otherwise still find `locked()` true.
    signingIn_ = false;
    refreshPresentation();
}

// Holds the controller weakly: a reply that arrives after it is gone is dropped.
VeloraService::AuthenticatedCallback MenuBarController::acceptingCallback(std::string email, std::string password) {
    return [weak = weak(), email = std::move(email), password = std::move(password)](const Bytes& reply) {
        if (auto self = weak.lock()) self->acceptAuthenticatedLogin(email, password, reply);
    };
}

void MenuBarController::acceptAuthenticatedLogin(const std::string& email, const std::string& password,
                                                 const Bytes& response) {
    if (parts_.applyLaunchAtLogin) {
        // Runs as a task of its own that nobody awaits, so the sign-in does not wait for it.
        spawn(executor_, [apply = parts_.applyLaunchAtLogin]() -> Task<void> { co_await apply(); });
    }
    // Trimmed and lower-cased, " Me " becomes "me"; this one form goes to the saved login, the
    // node cache and the login window.
    knownEmail_ = unicode::toLowerFull(unicode::trimWhiteSpace(email));
    // Queued now, so that it is written before anything the sign-in saves later.
    auto saving = std::make_shared<Task<void>>(savedLogin_.saveAuthenticated(knownEmail_, password, response));
    ReplyBox<void> saved;
    authenticatedSave_ = saved;
    // `spawnTask` takes a `std::function`, whose closure must be copyable, so the task travels in
    // a shared pointer and is moved out when awaited.
    spawnTask([saving, saved, email = knownEmail_](std::shared_ptr<MenuBarController> self) -> Task<void> {
        std::optional<std::string> failure;
        try {
            co_await std::move(*saving);
        } catch (const std::exception& error) {
            failure = L10n::errorMessage(error);
        }
        if (failure) {
            // A failed save does not undo the sign-in: the window comes forward with the reason,
            // and the revoked mark stays because only a written login removes it.
            self->login_->show(email, L10n::text("已登录，但账户未能保存。", arg(*failure)));
        } else {
            self->defaults_.remove(AccountSignOut::revokedKey);
            self->login_->close();
        }
        self->refreshPresentation();
        // Finished last and after either outcome, so the waiting sign-in resumes with the window
        // already closed or showing the failure.
        saved.finish();
    });
}

// The sign-in's flow goes on only once its saved login is written, as if the keychain answered at
// once; meanwhile its flag keeps the menu's other flows out.
Task<void> MenuBarController::authenticatedLoginSaved() {
    // The exchange empties the member, so a box is awaited once; when no login was accepted there
    // is none and the call returns at once.
    if (auto saved = std::exchange(authenticatedSave_, std::nullopt)) co_await *saved;
}

Task<void> MenuBarController::showNodeUpdateNotice() {
    if (velora_->deviceError()) {
        // A device error ends the notice here either way, but the card appears only when there is
        // an account.
        if (velora_->account()) connectionFailureNotice_->show(velora_->message(), false);
        co_return;
    }
    if (!velora_->lastLoginSucceeded() || velora_->credentialsRejected()) co_return;
    const auto& account = velora_->account();
    if (account && account->ann && velora_->loginBaseURL() && parts_.receiveAnnouncement) {
        parts_.receiveAnnouncement(*account->ann, *velora_->loginBaseURL(), domains_->sourceURL().get());
    }
    const auto outcome = velora_->nodeUpdateOutcome();
    if (!outcome) co_return;
    // Having no plan is saved as well, so the cache follows the current list; other outcomes leave
    // the cache untouched.
    if (*outcome == NodeUpdateOutcome::updated || *outcome == NodeUpdateOutcome::noPlan) {
        std::optional<std::string> failure;
        try {
            // The list is shared, not copied: its links are taken on the worker.
            co_await savedLogin_.saveNodes(velora_->sharedNodes(), knownEmail_);
        } catch (const std::exception& error) {
            failure = DiagnosticLog::errorCode(error);
        }
        // A failed cache write is only recorded, and the notice below still appears.
        if (failure) parts_.record("nodes.cacheSaveFailed", {{"error", *failure}});
    }
    // A subaccount without a plan is told to turn to the main account's holder; other cases get
    // the outcome's general message.
    const bool subaccountWithoutPlan = *outcome == NodeUpdateOutcome::noPlan && account &&
                                       account->accountType() == VeloraAccount::AccountType::subaccount;
    connectionFailureNotice_->show(
        subaccountWithoutPlan ? L10n::text("当前无套餐，请联系主账号持有人续费") : message(*outcome),
        *outcome == NodeUpdateOutcome::updated);
}

// The one automatic connection after a sign-in; every condition is read afresh, since earlier
// awaits may have changed them.
Task<void> MenuBarController::startAutomaticProxyIfReady() {
    if (vpn_->hasSession()) co_return;
    const auto& account = velora_->account();
    if (!account || renewalSessionActive_) co_return;
    const bool subscriptionUpdated = velora_->nodeUpdateOutcome() == NodeUpdateOutcome::updated;
    const bool eligibleAccount = !account->hasNoPlan() && !velora_->credentialsRejected();
    const auto node = startupProxy_.nodeIfReady(velora_->nodes(), startupServiceReady_, subscriptionUpdated,
                                                eligibleAccount, defaults_);
    if (!node) co_return;
    // Selected first, because `connectSelected` takes no node of its own.
    velora_->setSelectedNodeID(node->id);
    co_await connectSelected();
    // Cancelled only once connected: an attempt that ends in another state does not cancel the
    // activation here.
    if (vpn_->state.get() == VPNController::State::connected) startupProxy_.cancel();
}

// With an account the failure is a passing notice; without one the user has to sign in, so the
// login window opens with the last known e-mail.
void MenuBarController::presentAutomaticLoginFailure(std::string_view message) {
    if (velora_->account()) {
        connectionFailureNotice_->show(message, false);
    } else {
        login_->show(knownEmail_, message);
    }
}

void MenuBarController::showLogin() {
    login_->show(knownEmail_, "");
}

}  // namespace velora

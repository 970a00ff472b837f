/*
 * Takes the application from launch to a settled account state: it prepares the helper service,
 * reads the saved login, shows cached nodes, refreshes the domains and then signs in again. The
 * result of the read is held in one variant that drives two stages, one that restores cached data
 * and one that signs in after the domain refresh. While restoring_ is true, showLoginIfNeeded
 * leaves the login window closed, because start-up decides for itself when to open it. The sign-in
 * runs inside withVPNPaused, and its outcome starts the proxy, signs the account out or shows a
 * failure.
 */
#include <algorithm>
#include <variant>

#include "VeloraClient/account/AccountSignOut.h"
#include "VeloraClient/connection/NodeSelectionStore.h"
#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {
namespace {

// The saved login as read at start-up: a login, nothing saved, or the error that kept it unread.
using SavedLoginRead = std::variant<SavedCredentials, std::monostate, std::exception_ptr>;

}  // namespace

void MenuBarController::showLoginIfNeeded() {
    if (!velora_->account() && !restoring_) login_->show(knownEmail_, "");
}

Task<void> MenuBarController::runStartup() {
    restoring_ = true;
    refreshPresentation();

    if (!startupService_) startupService_ = std::make_unique<StartupServicePreparation>(helper_);
    startupServiceReady_ = co_await startupService_->prepare();
    // A failed preparation is reported but does not end start-up; the login is still restored
    // below.
    if (!startupServiceReady_) {
        const std::string message = L10n::text("VPN 服务准备未完成，可在设置中重试安装 / 修复服务。");
        if (settings_) settings_->setMessage(message);
        connectionFailureNotice_->show(message, false);
    }

    // Starts as "nothing saved", so finishing an old sign-out, which loads no login, ends at the
    // empty login window.
    SavedLoginRead saved = std::monostate{};
    try {
        if (defaults_.boolean(AccountSignOut::revokedKey).value_or(false)) {
            // The last sign-out stopped before the keychain item was gone: finish it first.
            co_await savedLogin_.remove();
            // Reached only when remove() did not throw. After a failure the marker stays, and the
            // next launch tries the deletion again.
            defaults_.remove(AccountSignOut::revokedKey);
        } else if (auto loaded = co_await savedLogin_.load()) {
            saved = std::move(*loaded);
        }
    } catch (...) {
        // Kept for later instead of shown here, because the domain refresh and the update check
        // run whether or not the login could be read.
        saved = std::current_exception();
    }

    if (auto* login = std::get_if<SavedCredentials>(&saved)) {
        knownEmail_ = login->email;
        if (login->loginResponse) {
            // A response that cannot be restored is dropped without a message; the sign-in below
            // uses the e-mail address and password anyway.
            try {
                velora_->restoreLoginResponse(*login->loginResponse);
            } catch (...) {
            }
        }
        if (login->cachedNodeURIs) {
            // The links leave the record: only the e-mail address and password are used later.
            co_await velora_->restoreCachedNodesInBackground(std::exchange(*login->cachedNodeURIs, {}));
            if (auto node = NodeSelectionStore::automaticStartupNode(velora_->nodes(), defaults_)) {
                velora_->setSelectedNodeID(node->id);
            }
        }
        refreshPresentation();
    }

    // Must come before the update check, which takes its preferred URL from the current domain
    // configuration.
    co_await domains_->refresh();
    if (parts_.checkForUpdate) parts_.checkForUpdate(domains_->current().get().macUpdateURL());
    if (parts_.startRoutingRuleUpdates) parts_.startRoutingRuleUpdates();

    if (const auto* error = std::get_if<std::exception_ptr>(&saved)) {
        presentAutomaticLoginFailure(L10n::errorMessage(*error));
    } else if (std::holds_alternative<std::monostate>(saved)) {
        login_->show("", "");
    } else {
        const SavedCredentials login = std::get<SavedCredentials>(saved);
        knownEmail_ = login.email;
        // Stays empty when the sign-in throws. pauseError is then set and tested first, so
        // *signedIn is read only when it holds a value.
        std::optional<bool> signedIn;
        std::exception_ptr pauseError;
        try {
            signedIn = co_await reloginPaused(login.email, login.password);
        } catch (...) {
            pauseError = std::current_exception();
        }
        if (pauseError) {
            presentAutomaticLoginFailure(L10n::errorMessage(pauseError));
        } else if (velora_->loginRequiresSignOut()) {
            co_await signOutAfterLoginRejection(velora_->message(), login.email);
        } else {
            co_await showNodeUpdateNotice();
            if (*signedIn) {
                measureLatencies();
                co_await startAutomaticProxyIfReady();
            } else if (velora_->credentialsRejected()) {
                co_await signOutAfterSavedCredentialsRejected();
            } else if (!velora_->deviceError() || !velora_->account()) {
                // A device error with an account still present shows no failure here; without an
                // account the failure is shown either way.
                presentAutomaticLoginFailure(velora_->message());
            }
        }
    }

    restoring_ = false;
    refreshPresentation();
    const auto& arguments = parts_.arguments;
    if (std::ranges::find(arguments, "--open-renewal") != arguments.end() && velora_->account()) openWebsite();
}

// The lambda holds its own copies of the credentials, and signIn itself lives in this coroutine's
// frame until the awaited call ends, which a capturing coroutine lambda depends on.
Task<bool> MenuBarController::reloginPaused(std::string email, std::string password) {
    std::function<Task<bool>()> signIn = [this, email, password]() -> Task<bool> {
        const bool signedIn = co_await velora_->login(email, password, acceptingCallback(email, password));
        co_await authenticatedLoginSaved();
        // A sign-out follows: the session paused for this sign-in must not come back.
        if (velora_->loginRequiresSignOut()) resumeGeneration_ = crypto::Uuid::random();
        co_return signedIn;
    };
    co_return co_await withVPNPaused<bool>(false, signIn);
}

}  // namespace velora

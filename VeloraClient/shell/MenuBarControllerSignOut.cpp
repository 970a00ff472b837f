#include "VeloraClient/account/AccountSignOut.h"
#include "VeloraClient/connection/NodeSelectionStore.h"
#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

// The marker is written before anything is torn down and removed only once the keychain item is
// gone, so neither a crash nor a failed delete brings the login back at the next launch.
Task<void> MenuBarController::performSignOut(std::string message, std::string retainingEmail) {
    startupProxy_.cancel();
    parts_.record("account.signOut", {});
    clearRenewalResume();
    defaults_.set(AccountSignOut::revokedKey, plist::PlistValue(true));
    std::function<Task<void>()> stop = [this]() -> Task<void> { co_await vpn_->stop(); };
    std::function<Task<void>()> remove = [this]() -> Task<void> { co_await savedLogin_.remove(); };
    std::function<void()> clear = [this] {
        // The window goes with its in-memory web store: the next account's renewal must not find
        // this account's shop cookies or its address with the access token.
        if (renewalBrowser_) renewalBrowser_->closeAndClear();
        renewalBrowser_.reset();
        velora_->logout();
        knownEmail_.clear();
        latencies_.forget();
        NodeSelectionStore::clear(defaults_);
        login_->clear();
    };
    const std::exception_ptr deleteError = co_await AccountSignOut::execute(stop, remove, clear);
    if (!deleteError) defaults_.remove(AccountSignOut::revokedKey);
    std::string text = message;
    if (deleteError) text += (text.empty() ? "" : "\n") + L10n::errorMessage(deleteError);
    login_->show(retainingEmail, text);
    refreshPresentation();
}

Task<void> MenuBarController::signOutAfterLoginRejection(std::string message, std::string email) {
    co_await performSignOut(message, email);
    connectionFailureNotice_->show(message, false);
}

Task<void> MenuBarController::signOutAfterSavedCredentialsRejected() {
    const std::string message = L10n::text("账号信息已被修改，请重新登录。");
    co_await signOutAfterLoginRejection(message);
}

void MenuBarController::logout() {
    if (locked()) return;
    spawnTask([](std::shared_ptr<MenuBarController> self) -> Task<void> { co_await self->performSignOut(); });
}

}  // namespace velora

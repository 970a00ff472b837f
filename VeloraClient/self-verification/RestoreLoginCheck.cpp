/*
 * Takes the account that verifySaveLogin left in the verification store through a full return:
 * restoring the saved sign-in response, signing in again, replacing the stored record, refreshing
 * the server lines and requesting the renewal redirect. A step that fails throws a rejection. Once
 * loaded, the record is deleted on passing and failing alike, so the save check has to run again
 * before this one can.
 */
#include <string>

#include "VeloraClient/account/SavedCredentials.h"
#include "VeloraClient/self-verification/VerificationRun.h"

namespace velora::ServiceVerification {
namespace {

// Deletes the verification item when the check's frame goes, passing or failing.
class ItemGuard {
public:
    // Only a reference is kept, so the store must be declared before the guard and outlive it.
    explicit ItemGuard(const CredentialStore& store) : store_(store) {}
    ~ItemGuard() { clearVerificationAccount(store_); }
    ItemGuard(const ItemGuard&) = delete;
    ItemGuard& operator=(const ItemGuard&) = delete;

private:
    const CredentialStore& store_;
};

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Task<void> verifyRestoreLogin(VerificationRun& run) {
    const CredentialStore store = run.env.verificationStore();
    const auto saved = store.load();
    if (!saved) throw rejected("SAVED_ACCOUNT_MISSING");
    ItemGuard deleteOnEveryExit(store);

    auto service = run.env.makeAccountService();
    if (!saved->loginResponse) throw rejected("LOGIN_JSON_MISSING");
    service->restoreLoginResponse(*saved->loginResponse);
    // Checked before the login below, because a fresh sign-in brings its own response and would
    // hide a failed restore.
    const auto& restored = service->account();
    if (service->loginResponse() != saved->loginResponse || !restored || !restored->renewalURL())
        throw rejected("LOGIN_JSON_RESTORE_FAILED");

    if (!co_await service->login(saved->email, saved->password)) throw rejected("AUTOLOGIN_FAILED");
    store.save(SavedCredentials{saved->email, saved->password, service->loginResponse(), std::nullopt});
    const auto replaced = store.load();
    const auto replacedResponse = replaced ? replaced->loginResponse : std::nullopt;
    if (replacedResponse != service->loginResponse()) throw rejected("LOGIN_JSON_REPLACE_FAILED");

    if (!co_await service->refreshServerLines(saved->email, saved->password))
        throw rejected("SUBSCRIPTION_REFRESH_FAILED");
    const auto renewal = service->renewalURL();
    if (!renewal) throw rejected("RENEWAL_TOKEN_MISSING");
    const auto target = renewalTarget(*renewal);
    // The request's client refuses redirects and is closed when the request's frame ends.
    const auto answer = co_await run.env.probes.renewalRequest(*renewal);
    // The redirect must lead exactly to the target named in the renewal address itself; a redirect
    // status alone is not enough.
    if (!isRedirect(answer.status) || answer.location != target) throw rejected("RENEWAL_REDIRECT_FAILED");

    run.line("AUTHENTICATED_RENEWAL_REDIRECT=true");
    run.line("AUTOLOGIN_AND_REFRESH=true; NODE_COUNT=" + std::to_string(service->nodes().size()));
    // Removed here so that the deletion can be checked; the guard's later attempt ignores its
    // errors.
    store.remove();
    if (store.load()) throw rejected("KEYCHAIN_DELETE_FAILED");
    service->logout();
    run.line("TEST_ACCOUNT_CLEARED=true");
}

}  // namespace velora::ServiceVerification

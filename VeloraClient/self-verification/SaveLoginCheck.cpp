/*
 * Signs in with a prompted account and saves it, together with the sign-in response, as the record
 * verifyRestoreLogin later picks up; on success the record stays in the store.
 */
#include <string>

#include "VeloraClient/account/SavedCredentials.h"
#include "VeloraClient/self-verification/VerificationRun.h"

namespace velora::ServiceVerification {

Task<void> verifySaveLogin(VerificationRun& run) {
    const CredentialStore store = run.env.verificationStore();
    // An existing record is refused rather than overwritten.
    if (store.load()) throw rejected("SAVED_ACCOUNT_ALREADY_EXISTS");

    auto account = run.promptForAccount();
    SavedCredentials record{account.email, account.password, std::nullopt, std::nullopt};
    auto service = run.env.makeAccountService();
    // No callback: the service itself saves nothing.
    if (!co_await service->login(record.email, record.password)) throw rejected("LOGIN_FAILED");
    record.loginResponse = service->loginResponse();
    if (!service->renewalURL()) throw rejected("RENEWAL_TOKEN_MISSING");

    store.save(record);
    // An empty load also differs from the record, so a lost save and an altered one both end here.
    if (store.load() != record) throw rejected("KEYCHAIN_ROUNDTRIP_FAILED");
    run.line("LOGIN_AND_KEYCHAIN_SAVE=true; NODE_COUNT=" + std::to_string(service->nodes().size()));
}

}  // namespace velora::ServiceVerification

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraClient/self-verification/tests/VerificationHarness.h"

namespace velora::testing {
namespace {

using ::testing::ElementsAre;

// Run only under scripts/keyring-run: the verification item lives in a real Secret Service.
TEST(SecretServiceLogin, SaveThenRestoreThroughTheSecretService) {
    const CredentialStore secretService{std::string(ServiceVerification::verificationService)};
    secretService.remove();
    {
        VerificationHarness save;
        save.typedLines.push_back(testEmail);
        save.typedSecrets.push_back(testPassword);
        auto env = save.environment({"app", "--verify-save-login"});
        env.verificationStore = [secretService] { return secretService; };
        ASSERT_EQ(save.run(std::move(env)), 0);
        EXPECT_THAT(save.modeLines(),
                    ElementsAre("LOGIN_AND_KEYCHAIN_SAVE=true; NODE_COUNT=3", "SERVICE_VERIFICATION_PASSED"));
        const auto saved = secretService.load();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->email, testEmail);
    }
    VerificationHarness restore;
    auto env = restore.environment({"app", "--verify-restore-login"});
    env.verificationStore = [secretService] { return secretService; };
    // The saved reply names a subscription of the first run's server; this run's server serves its own.
    EXPECT_EQ(restore.run(std::move(env)), 0);
    EXPECT_THAT(restore.modeLines(),
                ElementsAre("AUTHENTICATED_RENEWAL_REDIRECT=true", "AUTOLOGIN_AND_REFRESH=true; NODE_COUNT=3",
                            "TEST_ACCOUNT_CLEARED=true", "SERVICE_VERIFICATION_PASSED"));
    EXPECT_FALSE(secretService.load());
}

}  // namespace
}  // namespace velora::testing

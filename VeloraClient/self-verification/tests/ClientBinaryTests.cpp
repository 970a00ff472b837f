/*
 * Runs the client under test as a child process and judges it by exit status, exact output lines
 * and the requests the fake account API received. The fixture writes a JSON configuration into a
 * temporary root, and each run is pointed at that file. Runs that show prompts go through a
 * pseudo-terminal. State passes from one run to the next through the root, above all its keychain
 * folder, so a login saved by one process can be restored by another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/configuration-documents/ClientResources.h"
#include "platform/keychain/testing/FileKeychain.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FakeAccountApi.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/TempRoot.h"

namespace velora::testing {
namespace {

using ::testing::ElementsAre;

const std::string client = VELORA_CLIENT_UNDER_TEST;

// The client under test on a temporary root, its own application folder and keychain, and the
// fake account API as its account service and domain-configuration source.
class ClientBinaryTest : public ::testing::Test {
protected:
    // The member initializers have run by now, so root, api and app are ready for use. The bundle
    // and the configuration must be on disk before a test starts a client, which reads both from
    // the paths given here.
    ClientBinaryTest() {
        const auto bundle = app / "Contents/Resources" / ClientResources::bundleName;
        std::filesystem::create_directories(bundle);
        std::filesystem::copy(VELORA_RESOURCES_FOLDER, bundle, std::filesystem::copy_options::recursive);
        nlohmann::json config = {
            {"systemRoot", root.path().string()},
            {"mainBundleFolder", app.string()},
            {"keychainFolder", (root.path() / "keychain").string()},
            {"certificateAuthorityFile", api.authorityFile()},
            {"resolveOverrides", api.resolveOverrides()},
            {"domainSource", api.domainSource()},
            {"enlinkKey", api.enlinkKey()},
        };
        std::ofstream(configFile) << config.dump();
    }

    // The client accepts the configuration only as its first two arguments and removes them before
    // it looks at the switches, so the switches must come last.
    std::vector<std::string> argv(std::vector<std::string> switches) const {
        std::vector<std::string> all{client, "--test-config", configFile.string()};
        all.insert(all.end(), switches.begin(), switches.end());
        return all;
    }
    PtyProcess::Options options() const {
        return {.environment =
                    std::vector<std::string>{"HOME=" + root.path().string(), "LANGUAGE=en_US", "PATH=/usr/bin:/bin"}};
    }
    // The result lines as the terminal showed them, without the prompts and the typed e-mail.
    static std::vector<std::string> resultLines(const PtyProcess& run) {
        // A prompt and the text after it can share one line, so the prompt is cut off instead of
        // the line being dropped: "Test password: X" leaves "X".
        std::vector<std::string> lines;
        for (auto line : run.lines()) {
            for (const std::string prompt : {"Test email: ", "Test password: "}) {
                if (line.starts_with(prompt)) line.erase(0, prompt.size());
            }
            // Searches for the address instead of comparing the whole line, because signIn types
            // it with spaces on both sides.
            if (!line.empty() && line.find("Tester@Velora.TEST") == std::string::npos) lines.push_back(line);
        }
        return lines;
    }
    // Each answer is typed after its prompt has appeared. The address carries spaces and capitals
    // on purpose: the sign-in is expected to work with them. The expectations don't abort, so a
    // missing prompt still ends in wait() and yields a status to report.
    std::optional<int> signIn(PtyProcess& run) {
        EXPECT_TRUE(run.waitFor("Test email: "));
        run.type("  Tester@Velora.TEST \n");
        EXPECT_TRUE(run.waitFor("Test password: "));
        run.type("s3cret pass\n");
        return run.wait();
    }

    // The order matters: app and configFile are computed from root, so root has to be declared
    // before them, and it's destroyed after them.
    TempRoot root;
    FakeAccountApi api;
    std::filesystem::path app = root.path() / "Tesmora.app";
    std::filesystem::path configFile = root.path() / "test-config.json";
};

TEST_F(ClientBinaryTest, SaveThenRestoreLoginThroughTheTerminal) {
    {
        PtyProcess run(argv({"--verify-save-login"}), options());
        EXPECT_EQ(signIn(run), 0) << run.output() << run.errorOutput();
        EXPECT_THAT(resultLines(run),
                    ElementsAre("DOMAIN_CONFIG_REFRESH=true; LOGIN_DOMAIN_COUNT=1",
                                "LOGIN_AND_KEYCHAIN_SAVE=true; NODE_COUNT=3", "SERVICE_VERIFICATION_PASSED"));
        EXPECT_EQ(run.output().find("s3cret"), std::string::npos) << "the password was shown";
    }
    {
        PtyProcess run(argv({"--verify-restore-login"}), options());
        EXPECT_EQ(run.wait(), 0) << run.output() << run.errorOutput();
        EXPECT_THAT(run.lines(),
                    ElementsAre("DOMAIN_CONFIG_REFRESH=true; LOGIN_DOMAIN_COUNT=1",
                                "AUTHENTICATED_RENEWAL_REDIRECT=true", "AUTOLOGIN_AND_REFRESH=true; NODE_COUNT=3",
                                "TEST_ACCOUNT_CLEARED=true", "SERVICE_VERIFICATION_PASSED"));
    }
    // The second run cleared the saved account, so a third finds nothing to restore. It still
    // refreshes the domain configuration before it fails.
    PtyProcess again(argv({"--verify-restore-login"}), options());
    EXPECT_EQ(again.wait(), 1);
    EXPECT_THAT(again.lines(), ElementsAre("DOMAIN_CONFIG_REFRESH=true; LOGIN_DOMAIN_COUNT=1",
                                           "SERVICE_VERIFICATION_FAILED: SAVED_ACCOUNT_MISSING"));
}

TEST_F(ClientBinaryTest, ClosedInputAtTheEmailPromptFailsWithTheUnavailableText) {
    PtyProcess run(argv({"--verify-save-login"}), options());
    ASSERT_TRUE(run.waitFor("Test email: "));
    // End of input is a failure and not an empty address: the run ends with status 1 and no login
    // request is sent.
    run.endInput();
    EXPECT_EQ(run.wait(), 1);
    EXPECT_THAT(resultLines(run),
                ElementsAre("DOMAIN_CONFIG_REFRESH=true; LOGIN_DOMAIN_COUNT=1",
                            "SERVICE_VERIFICATION_FAILED: Unable to reach the VPN service. Install or repair it in "
                            "Settings."));
    EXPECT_EQ(api.loginRequests(), 0u);
}

TEST_F(ClientBinaryTest, DefaultRulesPrintOneLineAndEndWithStatusZero) {
    // With both switches given, the single line shows that the default rules are handled first and
    // the modes never start. Not even the domain configuration is requested.
    PtyProcess run(argv({"--verify-default-rules", "--verify-modes"}), options());
    EXPECT_EQ(run.wait(), 0);
    ASSERT_EQ(run.lines().size(), 1u) << run.output();
    EXPECT_THAT(run.lines()[0], ::testing::StartsWith("BUNDLED_DEFAULT_ACTIVE=true; OFFLINE_FALLBACK=true; PROXY="));
    EXPECT_EQ(api.requests().size(), 0u);
}

TEST_F(ClientBinaryTest, IdentityFingerprintIsStableAndADamagedItemFailsWithoutOutput) {
    RunOptions quiet{.environment = std::vector<std::string>{"HOME=" + root.path().string()}};
    auto first = runProcess(argv({"--verify-installation-identity", "--verify-modes"}), quiet);
    auto second = runProcess(argv({"--verify-installation-identity"}), quiet);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    // The first run starts without a stored identity, the second finds what the first one left.
    // Equal output means the identity is read back and not made anew, and that the extra switch
    // changes nothing.
    EXPECT_EQ(first.out, second.out);
    const auto line = nlohmann::json::parse(first.out);
    EXPECT_EQ(line.at("ciphertext_bytes"), 88);
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(line.at("uuid_sha256").get<std::string>().size(), 64u);
    EXPECT_TRUE(first.out.ends_with("}\n"));
    EXPECT_EQ(first.out.find("DOMAIN_CONFIG_REFRESH"), std::string::npos);

    // Opens the folder that the configuration names as keychainFolder, so what is planted here is
    // what the next client process reads.
    FileKeychain keychain(root.path() / "keychain");
    keychain.plant(InstallationIdentityStore::service, InstallationIdentityStore::account, toBytes("damaged"));
    auto damaged = runProcess(argv({"--verify-installation-identity"}), quiet);
    EXPECT_EQ(damaged.exitCode, 1);
    EXPECT_EQ(damaged.err, "Installation identity verification failed.\n");
    EXPECT_EQ(damaged.out, "");
    // A failed check must leave the item as it was and not replace it with a fresh identity.
    EXPECT_EQ(toString(*keychain.copy(InstallationIdentityStore::service, InstallationIdentityStore::account).data),
              "damaged");
}

}  // namespace
}  // namespace velora::testing

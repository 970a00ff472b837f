/*
 * Runs the verification command line in each of its modes against a fake account API, a test
 * keychain and a pretend helper, then compares the exit status, the printed lines and what was
 * left behind. A harness holds the state of one run: typed input, scripted faults, the keychain,
 * and an order log in which prompts, helper calls, lines and flushes land in sequence. Input and
 * faults have to be in place before run is called, because it completes the whole check before
 * returning. Restore checks depend on an item written by an earlier save run, so the two are
 * chained through one keychain and one account service.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraClient/account/SavedCredentials.h"
#include "VeloraClient/configuration-documents/RoutingRules.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/self-verification/tests/VerificationHarness.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/keychain/KeychainStatus.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Login = FakeAccountApi::Script::Login;

const std::string failed = "SERVICE_VERIFICATION_FAILED: ";
const std::string passed = "SERVICE_VERIFICATION_PASSED";

// A fault, the mode lines printed before it ends the run, and the token it ends with.
struct FaultRow {
    const char* what;
    std::function<void(World&, FakeAccountApi&)> fault;
    std::size_t linesBefore;
    std::string failure;
};

// Each row in a run of its own: status 1, the lines before, the row's token last, the core stopped.
void expectEachFaultEndsTheRun(const std::string& mode, const std::vector<FaultRow>& rows) {
    // Each row gets its own harness, so a fault, a saved item or unread input from one row cannot
    // reach the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        VerificationHarness run;
        run.typedLines.push_back(testEmail);
        run.typedSecrets.push_back(testPassword);
        row.fault(run.world, run.api);
        EXPECT_EQ(run.run({"app", mode}), 1);
        auto printed = run.modeLines();
        // linesBefore leaves out the failure line, hence the + 1: a fault that strikes after two
        // lines must give three. The assertion also keeps back() off an empty vector. Being fatal,
        // it returns from this function, so rows after a wrong count are not run.
        ASSERT_EQ(printed.size(), row.linesBefore + 1);
        EXPECT_EQ(printed.back(), failed + row.failure);
        EXPECT_FALSE(run.world.running);
    }
}

// GoogleTest builds a new fixture for each test, so the inherited harness starts fresh every time.
// Tests that need several independent runs create local harnesses beside it.
class ModeTest : public ::testing::Test, public VerificationHarness {
protected:
    // Queues one answer for the email prompt and one for the password prompt, enough for a single
    // login. It has to come before run.
    void typeAccount() {
        typedLines.push_back(testEmail);
        typedSecrets.push_back(testPassword);
    }
    void script(FakeAccountApi::Script changes) { api.setScript(changes); }
    // Puts an item into this fixture's verification store. With withReply false it writes a record
    // holding just the email and password, directly and without any login; otherwise a complete
    // save run produces the item.
    void seedVerificationItem(bool withReply = true) {
        SavedCredentials record{testEmail, testPassword, std::nullopt, std::nullopt};
        if (withReply) {
            VerificationHarness saving;
            saving.api.setScript({});
            // A reply the fake API accepts, taken from a real save run.
            saving.typedLines.push_back(testEmail);
            saving.typedSecrets.push_back(testPassword);
            auto env = saving.environment({"app", "--verify-save-login"});
            // The save run belongs to another harness, so its store and account service are
            // pointed at this fixture. The item then lands in this keychain, and its reply comes
            // from the same fake API that a later restore would ask.
            env.verificationStore = [this] { return verificationStore(); };
            env.makeAccountService = environment({}).makeAccountService;
            // A fatal assertion in a helper returns from the helper alone; the calling test goes
            // on even when the save failed.
            ASSERT_EQ(saving.run(std::move(env)), 0);
            return;
        }
        verificationStore().save(record);
    }
};

// --- routing rules -------------------------------------------------------------------------------

TEST_F(ModeTest, DefaultRulesPrintTheBuiltInCountsAndCreateNothing) {
    // The expected counts come from the built-in document itself, so editing the rules does not
    // break this test; it checks that the printed numbers agree with the data.
    const auto& bundled = RoutingRules::bundled();
    ASSERT_TRUE(bundled);
    EXPECT_EQ(run({"app", "--verify-default-rules"}), 0);
    EXPECT_THAT(lines(), ElementsAre("BUNDLED_DEFAULT_ACTIVE=true; OFFLINE_FALLBACK=true; PROXY=" +
                                     std::to_string(bundled->proxy_domain_suffix().size()) +
                                     "; DIRECT=" + std::to_string(bundled->direct_domain_suffix().size()) +
                                     "; CIDR=" + std::to_string(bundled->direct_ip_cidr().size())));
}

TEST_F(ModeTest, DefaultRulesWithoutBuiltInRulesFailWithTheFormatError) {
    auto env = environment({"app", "--verify-default-rules"});
    // The provider returns a reference, so the empty optional has to outlive the lambda's call.
    // Being static, it also needs no capture.
    static const std::optional<RoutingRules> none;
    env.bundledRules = []() -> const std::optional<RoutingRules>& { return none; };
    EXPECT_EQ(run(std::move(env)), 1);
    EXPECT_THAT(lines(), ElementsAre(failed + "VeloraClient.RoutingRules.Invalid error 0."));
}

TEST_F(ModeTest, DefaultRulesFailWhenTheStoreIsNotOnTheBuiltInRulesOrTheRefreshDidNotFail) {
    struct Case {
        const char* what;
        std::function<void(RoutingRuleStore::Settings&)> change;
    };
    const std::vector<Case> cases{
        // Built-in data that differs from the built-in document: the store is not running on it.
        {"other built-in data", [](auto& settings) { settings.bundledData = toBytes("{}"); }},
        // The address moves while the fetch runs: its failure is dropped, so nothing failed.
        {"failure dropped",
         [](auto& settings) {
             // The flag sits behind a shared pointer, so copies of this provider share it.
             // std::exchange returns the former value: the first call sees false and gives the old
             // address, and the second and later calls see true and give the new one.
             settings.urlProvider = [asked = std::make_shared<bool>(false)] {
                 return std::exchange(*asked, true) ? "https://rules.example/new" : "https://rules.example/old";
             };
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        VerificationHarness harness;
        auto env = harness.environment({"app", "--verify-default-rules"});
        row.change(env.privateRuleStore);
        EXPECT_EQ(harness.run(std::move(env)), 1);
        EXPECT_THAT(harness.lines(), ElementsAre(failed + "VeloraClient.RoutingRules.Invalid error 0."));
    }
}

TEST_F(ModeTest, RoutingRulesDownloadPutsTheServedDocumentInForceOrFails) {
    const auto& bundled = RoutingRules::bundled();
    ASSERT_TRUE(bundled);
    {
        VerificationHarness served;
        // The lambda is a coroutine without captures, so nothing in its body depends on the lambda
        // object still existing when the task is resumed.
        served.rulesFetch = []() -> Task<Bytes> {
            co_return toBytes(R"({"version":1,"revision":"r-42","updated_at":"2026-01-01T00:00:00Z",)"
                              R"("update_interval_hours":6,"proxy_domain_suffix":["a.example","b.example"],)"
                              R"("direct_domain_suffix":["c.example"],"direct_ip_cidr":[]})");
        };
        // The printed counts follow the served lists: two proxy suffixes, one direct suffix and an
        // empty CIDR list give PROXY=2, DIRECT=1 and CIDR=0. An empty list is accepted and does
        // not fail the check.
        EXPECT_EQ(served.run({"app", "--verify-routing-rules"}), 0);
        EXPECT_THAT(served.lines(), ElementsAre("ROUTING_RULES_FETCH=true; REVISION=r-42; PROXY=2; DIRECT=1; CIDR=0"));
    }
    // The second half runs on the fixture, where no document was put in place of the default
    // fetch, and has to end in the format error.
    EXPECT_EQ(run({"app", "--verify-routing-rules"}), 1);
    EXPECT_THAT(lines(), ElementsAre(failed + "VeloraClient.RoutingRules.Invalid error 0."));
}

// --- save login ----------------------------------------------------------------------------------

TEST_F(ModeTest, SaveLoginStoresTheAccountAsTypedWithTheAcceptedReply) {
    typeAccount();
    EXPECT_EQ(run({"app", "--verify-save-login"}), 0);
    EXPECT_THAT(modeLines(), ElementsAre("LOGIN_AND_KEYCHAIN_SAVE=true; NODE_COUNT=3", passed));
    // The store is read back after the run to prove that the item outlives it. The cached nodes
    // stay empty even though three nodes were counted, so the saved item carries the account and
    // its login reply but no node list.
    const auto saved = verificationStore().load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->email, testEmail);
    EXPECT_EQ(saved->password, testPassword);
    ASSERT_TRUE(saved->loginResponse);
    EXPECT_NE(toString(*saved->loginResponse).find("\"status\":1"), std::string::npos);
    EXPECT_FALSE(saved->cachedNodeURIs);
    // The saved email is compared with the typed one, while the first request's body has to
    // contain the address in exactly this spelling.
    EXPECT_NE(api.requests().front().body.find("tester@velora.test"), std::string::npos);
}

TEST_F(ModeTest, SaveLoginFaultsLeaveNoItem) {
    struct Case {
        const char* what;
        FakeAccountApi::Script script;
        bool typed;
        std::string line;
    };
    // With nothing typed, the first row ends in the general service message and not in a login
    // token. The last two rows share one token: a reply for a sub-account and a reply lacking its
    // token are both turned down before anything is saved.
    const std::vector<Case> cases = {
        {"closed input", {}, false, L10n::text("无法连接 VPN 服务，请在设置中安装或修复服务。")},
        {"wrong password", {.login = Login::refused}, true, "LOGIN_FAILED"},
        {"sub-account", {.login = Login::subaccount}, true, "RENEWAL_TOKEN_MISSING"},
        {"no token", {.login = Login::withoutToken}, true, "RENEWAL_TOKEN_MISSING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VerificationHarness run;
        run.api.setScript(c.script);
        if (c.typed) {
            run.typedLines.push_back(testEmail);
            run.typedSecrets.push_back(testPassword);
        }
        EXPECT_EQ(run.run({"app", "--verify-save-login"}), 1);
        EXPECT_THAT(run.modeLines(), ElementsAre(failed + c.line));
        EXPECT_FALSE(run.verificationStore().load());
    }
}

TEST_F(ModeTest, SaveLoginWithAFailedSubscriptionPassesWithNoNodes) {
    // The login itself succeeds here and only the subscription answers 500. The check counts that
    // as zero nodes and still returns 0, because saving the login does not depend on the node
    // list.
    script({.subscriptionStatus = 500});
    typeAccount();
    EXPECT_EQ(run({"app", "--verify-save-login"}), 0);
    EXPECT_THAT(modeLines(), ElementsAre("LOGIN_AND_KEYCHAIN_SAVE=true; NODE_COUNT=0", passed));
}

TEST_F(ModeTest, SaveLoginRefusesASecondRunBeforePromptingAndKeepsTheItem) {
    // An item without a login reply is already enough to block a second save. The account is typed
    // all the same, so a run that did prompt would get its answers and could overwrite the item,
    // which the comparison with the earlier copy would show.
    seedVerificationItem(false);
    const auto before = verificationStore().load();
    typeAccount();
    EXPECT_EQ(run({"app", "--verify-save-login"}), 1);
    EXPECT_THAT(modeLines(), ElementsAre(failed + "SAVED_ACCOUNT_ALREADY_EXISTS"));
    EXPECT_THAT(order, ::testing::Not(::testing::Contains("write:Test email: ")));
    EXPECT_EQ(verificationStore().load(), before);
}

TEST_F(ModeTest, SaveLoginOnALockedKeychainFailsWithItsStatusBeforePrompting) {
    keychain->setLocked(true);
    typeAccount();
    EXPECT_EQ(run({"app", "--verify-save-login"}), 1);
    // The size is asserted first because the next line indexes element 0. The text is matched by
    // its status number, -25308, which is the keychain's code for interaction not allowed, and not
    // by its wording.
    ASSERT_EQ(modeLines().size(), 1u);
    EXPECT_THAT(modeLines()[0], ::testing::HasSubstr("-25308"));
    EXPECT_THAT(order, ::testing::Not(::testing::Contains("write:Test email: ")));
}

// A keychain that loses the saved reply of whatever it reads back.
class ForgetfulKeychain final : public Keychain {
public:
    explicit ForgetfulKeychain(std::shared_ptr<Keychain> inner) : inner_(std::move(inner)) {}
    CopyResult copy(std::string_view service, std::string_view account) override {
        auto result = inner_->copy(service, account);
        // A lookup without data is returned untouched, so the caller still sees the original
        // status. With data, the record is decoded, stripped of its reply and encoded again, which
        // leaves a well-formed record that simply has no reply.
        if (result.data) {
            auto record = SavedCredentials::decode(toString(*result.data));
            record.loginResponse.reset();
            result.data = toBytes(record.encoded());
        }
        return result;
    }
    KeychainStatus::Code update(std::string_view service, std::string_view account, ByteView data) override {
        return inner_->update(service, account, data);
    }
    KeychainStatus::Code add(std::string_view service, std::string_view account, std::string_view label,
                             ByteView data) override {
        return inner_->add(service, account, label, data);
    }
    KeychainStatus::Code remove(std::string_view service, std::string_view account) override {
        return inner_->remove(service, account);
    }

private:
    std::shared_ptr<Keychain> inner_;
};

TEST_F(ModeTest, SaveLoginThatDoesNotReadBackWhatItWroteFailsAndKeepsTheItem) {
    typeAccount();
    auto env = environment({"app", "--verify-save-login"});
    auto forgetful = std::make_shared<ForgetfulKeychain>(keychain);
    // Each call builds a new store, but all of them share the one forgetful keychain kept alive by
    // the capture. The service name is the real verification one, so the fixture's own store finds
    // the same item afterwards.
    env.verificationStore = [forgetful] {
        return CredentialStore(std::string(ServiceVerification::verificationService), forgetful);
    };
    EXPECT_EQ(run(std::move(env)), 1);
    EXPECT_THAT(modeLines(), ElementsAre(failed + "KEYCHAIN_ROUNDTRIP_FAILED"));
    // This read bypasses the wrapper and goes to the underlying keychain. It finds the reply,
    // which shows that the write was complete and that a failed comparison does not remove the
    // item.
    const auto kept = verificationStore().load();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->loginResponse);
}

// --- restore login -------------------------------------------------------------------------------

TEST_F(ModeTest, RestoreLoginJudgesTheRenewalRedirectAndAlwaysDeletesTheItem) {
    struct Case {
        const char* what;
        int status;
        const char* location;  // none: the target; "" : no header
        int delayMs;
        const char* failure;  // none: a pass
    };
    // The five redirect statuses pass when the location is the expected target. 304 is in the 3xx
    // range too but is no redirect to follow, so it fails just as 200 does. The last row answers
    // correctly but 3000 ms late, and has to end as a timeout.
    const std::vector<Case> cases = {
        {"302 to the target", 302, nullptr, 0, nullptr},
        {"301", 301, nullptr, 0, nullptr},
        {"303", 303, nullptr, 0, nullptr},
        {"307", 307, nullptr, 0, nullptr},
        {"308", 308, nullptr, 0, nullptr},
        {"200", 200, nullptr, 0, "RENEWAL_REDIRECT_FAILED"},
        {"304", 304, nullptr, 0, "RENEWAL_REDIRECT_FAILED"},
        {"elsewhere", 302, "https://shop.velora.test/login", 0, "RENEWAL_REDIRECT_FAILED"},
        {"no location", 302, "", 0, "RENEWAL_REDIRECT_FAILED"},
        {"silent shop", 302, nullptr, 3000, "The request timed out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VerificationHarness run;
        {
            // The inner harness logs in and saves into the outer one's keychain through the outer
            // one's account service, so the restore finds an item whose reply its own fake API
            // issued. The script for the renewal is set only afterwards.
            VerificationHarness saving;
            saving.typedLines.push_back(testEmail);
            saving.typedSecrets.push_back(testPassword);
            auto env = saving.environment({"app", "--verify-save-login"});
            env.verificationStore = [&run] { return run.verificationStore(); };
            env.makeAccountService = run.environment({}).makeAccountService;
            ASSERT_EQ(saving.run(std::move(env)), 0);
        }
        FakeAccountApi::Script script;
        script.renewalStatus = c.status;
        // Three cases share one pointer. Null leaves both fields at their normal values, so the
        // target is used. An empty string has a zero first character, so this line is skipped and
        // the next sets the flag that drops the header. Any other text becomes the location.
        // Testing the pointer first keeps null from being dereferenced.
        if (c.location && *c.location) script.renewalLocation = c.location;
        script.renewalWithoutLocation = c.location && !*c.location;
        script.renewalDelay = std::chrono::milliseconds(c.delayMs);
        run.api.setScript(script);
        EXPECT_EQ(run.run({"app", "--verify-restore-login"}), c.failure ? 1 : 0);
        if (c.failure) {
            EXPECT_THAT(run.modeLines(), ElementsAre(failed + c.failure));
        } else {
            EXPECT_THAT(run.modeLines(),
                        ElementsAre("AUTHENTICATED_RENEWAL_REDIRECT=true", "AUTOLOGIN_AND_REFRESH=true; NODE_COUNT=3",
                                    "TEST_ACCOUNT_CLEARED=true", passed));
        }
        // These checks hold for passes and failures alike: the item is gone, the renewal was asked
        // for exactly once, so a failure is not retried, and no printed line contains the access
        // token's name, error texts included.
        EXPECT_FALSE(run.verificationStore().load());
        EXPECT_EQ(run.api.renewalRequests(), 1u);
        for (const auto& line : run.lines()) EXPECT_EQ(line.find("access_token"), std::string::npos) << line;
    }
}

TEST_F(ModeTest, RestoreLoginWithoutItemOrReplyFailsEarly) {
    EXPECT_EQ(run({"app", "--verify-restore-login"}), 1);
    EXPECT_THAT(modeLines(), ElementsAre(failed + "SAVED_ACCOUNT_MISSING"));
    // With no saved item the run stops before the network is touched, so even the request count
    // has to be zero.
    EXPECT_EQ(api.requests().size(), 0u);

    VerificationHarness withoutReply;
    // This needs its own harness so that the first run's output does not mix in. An item without a
    // reply fails with a different token from a missing item, and is deleted although nothing
    // could be restored from it.
    withoutReply.verificationStore().save(SavedCredentials{testEmail, testPassword, std::nullopt, std::nullopt});
    EXPECT_EQ(withoutReply.run({"app", "--verify-restore-login"}), 1);
    EXPECT_THAT(withoutReply.modeLines(), ElementsAre(failed + "LOGIN_JSON_MISSING"));
    EXPECT_FALSE(withoutReply.verificationStore().load());
}

TEST_F(ModeTest, RestoreLoginOfASubaccountReplyFailsBeforeAnyLogin) {
    // The reply is written by hand, so no login request precedes the run. Zero login requests
    // afterwards therefore prove that the reply was turned down before the automatic login was
    // tried.
    verificationStore().save(SavedCredentials{
        testEmail, testPassword, toBytes(R"({"status":1,"level":1,"token":"employee-v2:abc"})"), std::nullopt});
    EXPECT_EQ(run({"app", "--verify-restore-login"}), 1);
    EXPECT_THAT(modeLines(), ElementsAre(failed + "LOGIN_JSON_RESTORE_FAILED"));
    EXPECT_EQ(api.loginRequests(), 0u);
    EXPECT_FALSE(verificationStore().load());
}

TEST_F(ModeTest, RestoreLoginWhoseDeletionFailsPrintsBothLinesThenTheKeychainText) {
    VerificationHarness saving;
    saving.typedLines.push_back(testEmail);
    saving.typedSecrets.push_back(testPassword);
    auto env = saving.environment({"app", "--verify-save-login"});
    env.verificationStore = [this] { return verificationStore(); };
    env.makeAccountService = environment({}).makeAccountService;
    ASSERT_EQ(saving.run(std::move(env)), 0);

    auto restore = environment({"app", "--verify-restore-login"});
    // The keychain is made to fail from inside the renewal request, after the item has been read.
    // An earlier failure would stop the run at loading and would not reach the deletion. The
    // original probe is copied into inner before the assignment replaces it, so the call does not
    // come back to this lambda.
    restore.probes.renewalRequest = [this, inner = restore.probes.renewalRequest](std::string url) {
        keychain->failWith(KeychainStatus::interactionNotAllowed);
        return inner(std::move(url));
    };
    EXPECT_EQ(run(std::move(restore)), 1);
    const auto printed = modeLines();
    // The clearing line is absent: the first two steps had passed and printed, then the deletion
    // failed and its keychain text took the third place.
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0], "AUTHENTICATED_RENEWAL_REDIRECT=true");
    EXPECT_EQ(printed[1], "AUTOLOGIN_AND_REFRESH=true; NODE_COUNT=3");
    EXPECT_THAT(printed[2], ::testing::HasSubstr("-25308"));
}

// --- service checks ------------------------------------------------------------------------------

TEST_F(ModeTest, ServiceStartStopRunsTwoCyclesOnOneConfiguration) {
    EXPECT_EQ(run({"app", "--verify-service"}), 0);
    EXPECT_THAT(modeLines(), ElementsAre("SERVICE_START_STOP_1=true", "SERVICE_START_STOP_2=true", passed));
    ASSERT_EQ(world.startedConfigurations.size(), 2u);
    // Both cycles have to start the core with identical bytes, so the configuration is not rebuilt
    // differently for the second one.
    EXPECT_EQ(world.startedConfigurations[0], world.startedConfigurations[1]);
    const std::string document = toString(world.startedConfigurations[0]);
    EXPECT_NE(document.find("30000"), std::string::npos);
    EXPECT_EQ(document.find("\"tun\""), std::string::npos);
    // The order log also holds lines and flushes, so the helper entries are picked out and their
    // seven-character prefix cut off. The expected twelve calls are one opening status, then
    // start, status, stop, status and disconnect for each of the two cycles, and one last
    // disconnect.
    std::vector<std::string> helperCalls;
    for (const auto& entry : order)
        if (entry.starts_with("helper:")) helperCalls.push_back(entry.substr(7));
    EXPECT_THAT(helperCalls, ElementsAre("status", "start", "status", "stop", "status", "disconnect", "start", "status",
                                         "stop", "status", "disconnect", "disconnect"));
}

TEST_F(ModeTest, ServiceStartStopFailsWhenTheHelperMisreportsItsCore) {
    const std::string unavailable = failed + L10n::text("无法连接 VPN 服务，请在设置中安装或修复服务。");
    {
        VerificationHarness run;
        run.world.statusNotRunningAfterStart = true;
        EXPECT_EQ(run.run({"app", "--verify-service"}), 1);
        EXPECT_THAT(run.modeLines(), ElementsAre(unavailable));
    }
    {
        VerificationHarness run;
        run.world.statusRunningAfterStop = true;
        // This run passes no mode argument, and a core still reported as running after the stop is
        // expected to give the same failure text.
        EXPECT_EQ(run.run({"app"}), 1);
        EXPECT_THAT(run.modeLines(), ElementsAre(unavailable));
    }
    // The helper's own rejection text reaches the output through the translation lookup, in place
    // of the general message used for the two wrong statuses above.
    world.startError = std::make_exception_ptr(ServiceError(ServiceError::rejected, "核心配置未通过校验。"));
    EXPECT_EQ(run({"app", "--verify-service"}), 1);
    EXPECT_THAT(modeLines(), ElementsAre(failed + L10n::existing("核心配置未通过校验。")));
}

// --- connection modes ----------------------------------------------------------------------------

TEST_F(ModeTest, ModesConnectEachModeAndRestoreTheMachine) {
    typeAccount();
    world.baselineProxies = {{"HTTPSEnable", plist::PlistValue(std::int64_t{1})},
                             {"HTTPSProxy", plist::PlistValue(std::string("10.0.0.9"))},
                             {"HTTPSPort", plist::PlistValue(std::int64_t{3128})}};
    EXPECT_EQ(run({"app", "--verify-modes"}), 0);
    EXPECT_THAT(modeLines(), ElementsAre("MODE_automatic=true; EXIT_IP=10.77.0.3", "RESTORE_automatic=true",
                                         "MODE_global=true; EXIT_IP=10.77.0.3", "RESTORE_global=true",
                                         "MODE_tun=true; EXIT_IP=10.77.0.3", "RESTORE_tun=true",
                                         "XPC_DISCONNECT_RESTORES_PROXY=true", passed));
    for (const char* line : {"line:MODE_automatic=true; EXIT_IP=10.77.0.3", "line:RESTORE_tun=true"}) {
        auto at = std::find(order.begin(), order.end(), line);
        ASSERT_NE(at, order.end());
        // The entry right after a line has to be its flush, so a reader of the output sees each
        // result at once and not when the run ends.
        EXPECT_EQ(*(at + 1), "flush") << line;
    }
    EXPECT_FALSE(world.running);
}

// The helper puts the proxies back on its own time: the check waits for that, and no longer.
TEST_F(ModeTest, ModesWaitForTheHelperToPutTheProxiesBackOnADroppedLink) {
    typeAccount();
    // 2500 ms lies within the wait and has to pass, while the fault row with 3100 ms has to fail,
    // so the limit is between the two. The uptime check adds that the run ends less than 200 ms
    // after the proxies are back.
    world.proxyBackAfterDrop = std::chrono::milliseconds(2500);
    EXPECT_EQ(run({"app", "--verify-modes"}), 0);
    EXPECT_THAT(modeLines(), ::testing::Contains("XPC_DISCONNECT_RESTORES_PROXY=true"));
    EXPECT_LT(executor.uptime() - *world.droppedAt, std::chrono::milliseconds(2700)) << "not waited for once back";
}

TEST_F(ModeTest, ModesFaultRowsEndInTheirTokenAfterTheLinesBefore) {
    // The counts follow the order of a passing run: a MODE and a RESTORE line for automatic,
    // global and tun, then the dropped link line. A fault in the first mode's connection leaves 0
    // lines, one at its stop leaves 1, one at the tun connection leaves 4, one at the tun stop
    // leaves 5, and one on the dropped link leaves 6.
    const std::vector<FaultRow> cases = {
        {"no AnyTLS node", [](World&, FakeAccountApi& api) { api.setScript({.anyTLSNodes = 0}); }, 0,
         "TEST_LOGIN_OR_NODE_FAILED"},
        {"wrong password", [](World&, FakeAccountApi& api) { api.setScript({.login = Login::refused}); }, 0,
         "TEST_LOGIN_OR_NODE_FAILED"},
        {"tunnel DNS in a proxy mode", [](World& w, FakeAccountApi&) { w.dnsWhileProxy = true; }, 0,
         "SYSTEM_PROXY_CHANGED_TUN_ROUTES"},
        {"no tunnel DNS in TUN mode", [](World& w, FakeAccountApi&) { w.dnsMissingInTun = true; }, 4, "TUN_NOT_ACTIVE"},
        {"exit unchanged", [](World& w, FakeAccountApi&) { w.exitUnchanged = true; }, 0,
         "SYSTEM_TRAFFIC_BYPASSED_PROXY"},
        {"routes left after tun", [](World& w, FakeAccountApi&) { w.routesStayAfterStop = true; }, 5,
         "NETWORK_SETTINGS_NOT_RESTORED"},
        // The routes are as before: only the proxies compared after the mode's stop show it.
        {"proxy left after a proxy mode's stop", [](World& w, FakeAccountApi&) { w.proxyStaysAfterStop = true; }, 1,
         "NETWORK_SETTINGS_NOT_RESTORED"},
        {"proxy left on a dropped link", [](World& w, FakeAccountApi&) { w.proxyStaysOnDrop = true; }, 6,
         "XPC_DISCONNECT_DID_NOT_RESTORE_PROXY"},
        {"proxy back on a dropped link only after the wait",
         [](World& w, FakeAccountApi&) { w.proxyBackAfterDrop = std::chrono::milliseconds(3100); }, 6,
         "XPC_DISCONNECT_DID_NOT_RESTORE_PROXY"},
    };
    expectEachFaultEndsTheRun("--verify-modes", cases);
}

TEST_F(ModeTest, ModesWithARefusedTunConnectionCarryTheControllersMessage) {
    typeAccount();
    // Automatic and global use the first two starts, so the third is the tun connection. Four
    // lines precede the failure, which puts the controller's message at index 4.
    world.refusedStart = 3;
    EXPECT_EQ(run({"app", "--verify-modes"}), 1);
    const auto printed = modeLines();
    ASSERT_EQ(printed.size(), 5u);
    EXPECT_EQ(printed[3], "RESTORE_global=true");
    EXPECT_EQ(printed[4], failed + controller()->message.get());
    // Without this check an empty message would satisfy the comparison above with nothing but the
    // bare prefix.
    EXPECT_FALSE(controller()->message.get().empty());
}

// --- live tunnel ---------------------------------------------------------------------------------

std::vector<std::string> curl(const std::string& page, const char* seconds, const char* deadline) {
    return {"/usr/bin/curl", deadline, "--silent", "--fail",   "--max-time", seconds, "--proxy", "",
            "--noproxy",     "*",      page,       "--output", "/dev/null"};
}

TEST_F(ModeTest, LiveTunnelRunsTwoCyclesWithTheDirectProbeOnly) {
    typeAccount();
    EXPECT_EQ(run({"app", "--verify-live-vpn"}), 0);
    EXPECT_THAT(modeLines(), ElementsAre("LIVE_CONNECT_1=true", "TUNNEL_DNS_1=true",
                                         "LIVE_DISCONNECT_1=true; ROUTE_RESTORED=true", "LIVE_CONNECT_2=true",
                                         "TUNNEL_DNS_2=true", "LIVE_DISCONNECT_2=true; ROUTE_RESTORED=true", passed));
    const auto settings = environment({}).settings;
    // One direct probe for each cycle and no other program call: without the stability flag no
    // samples are taken.
    EXPECT_THAT(world.programCalls,
                ElementsAre(curl(settings.noContentPage, "12", "17000"), curl(settings.noContentPage, "12", "17000")));
    // The tunnel connects with private addresses bypassed, no system proxy.
    EXPECT_NE(toString(world.startedConfigurations.at(0)).find(";bypass=1;tun=1;proxy=0;"), std::string::npos);
}

TEST_F(ModeTest, StabilitySamplesTheThreePagesInTurnAndCountsWithoutFailing) {
    typeAccount();
    // Entry 0 answers the direct probe of cycle 1 and entries 1 to 12 its samples. Those divisible
    // by 3, which are 3, 6, 9 and 12, fail with 22, leaving 8 of 12. The list is used up by then,
    // and cycle 2 succeeds throughout.
    for (int i = 0; i < 13; ++i) world.programStatuses.push_back(i == 0 ? 0 : (i % 3 == 0 ? 22 : 0));
    EXPECT_EQ(run({"app", "--verify-live-vpn", "--verify-stability"}), 0);
    const auto printed = modeLines();
    // Each cycle prints a connect and a DNS line, 12 samples, a count and a disconnect line, 16 in
    // all; two cycles and the closing line make 33. The slice from 2 to 15 holds the samples and
    // count of cycle 1, and index 30 is the count of cycle 2.
    ASSERT_EQ(printed.size(), 2u * (2 + 12 + 1 + 1) + 1);
    std::vector<std::string> cycleOne(printed.begin() + 2, printed.begin() + 15);
    EXPECT_EQ(cycleOne[2], "SAMPLE_1_3=false; CURL_CODE=22");
    EXPECT_EQ(cycleOne[3], "SAMPLE_1_4=true; CURL_CODE=0");
    EXPECT_EQ(cycleOne[12], "SYSTEM_REQUESTS_1=8/12");
    EXPECT_EQ(printed[16 + 14], "SYSTEM_REQUESTS_2=12/12");
    const auto settings = environment({}).settings;
    const std::vector<std::string> pages{settings.tracePage, settings.noContentPage, settings.successPage};
    // Each cycle makes one direct probe and 12 samples, 13 calls. Index 0 is the probe, so sample
    // i sits at index i and uses page (i - 1) % 3: samples 1 and 4 both ask for the trace page.
    ASSERT_EQ(world.programCalls.size(), 26u);
    for (int i = 1; i <= 12; ++i)
        EXPECT_EQ(world.programCalls[static_cast<std::size_t>(i)],
                  curl(pages[static_cast<std::size_t>(i - 1) % 3], "10", "15000"));
    auto sample = std::find(order.begin(), order.end(), "line:SAMPLE_1_1=true; CURL_CODE=0");
    ASSERT_NE(sample, order.end());
    EXPECT_EQ(*(sample + 1), "flush");
}

TEST_F(ModeTest, LiveTunnelFaultRows) {
    // Missing DNS strikes after the connect line alone. The route and direct probe checks come
    // after the DNS line, so their faults leave 2 lines, as do those found at the stop, where the
    // failure replaces the disconnect line. The single status 28 goes to the first program call,
    // the direct probe of cycle 1.
    const std::vector<FaultRow> cases = {
        {"no AnyTLS node", [](World&, FakeAccountApi& api) { api.setScript({.anyTLSNodes = 0}); }, 0,
         "TEST_LOGIN_OR_NODE_FAILED"},
        {"tunnel already the default", [](World& w, FakeAccountApi&) { w.baselineRoute = "utun7"; }, 2,
         "TUN_ROUTE_NOT_ACTIVE"},
        {"direct probe fails", [](World& w, FakeAccountApi&) { w.programStatuses = {28}; }, 2, "SYSTEM_HTTPS_FAILED"},
        {"no tunnel DNS", [](World& w, FakeAccountApi&) { w.dnsMissingInTun = true; }, 1, "SYSTEM_DNS_NOT_INSTALLED"},
        {"routes left", [](World& w, FakeAccountApi&) { w.routesStayAfterStop = true; }, 2, "ROUTE_NOT_RESTORED"},
        {"DNS left", [](World& w, FakeAccountApi&) { w.dnsStaysAfterStop = true; }, 2, "SYSTEM_DNS_NOT_RESTORED"},
    };
    expectEachFaultEndsTheRun("--verify-live-vpn", cases);
}

}  // namespace
}  // namespace velora::testing

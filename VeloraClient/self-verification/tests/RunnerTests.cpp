/*
 * Runs the verification command line in a harness with scripted input, then checks the exit code,
 * the printed lines and the sequence of events. A test sets the world's flags and queues typed
 * input first, calls run(), and only then reads the results. Helper calls, prompts, output lines,
 * flushes and the final pass or fail share one order log, so positions in it show what happened
 * before what.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraClient/configuration-documents/DomainConfiguration.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/self-verification/tests/VerificationHarness.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

// Read once the harness has put the product's resources in place.
std::string builtInCount() {
    return std::to_string(DomainConfiguration::bootstrap().loginDomains().size());
}

class RunnerTest : public ::testing::Test, public VerificationHarness {
protected:
    void typeAccount() {
        typedLines.push_back(testEmail);
        typedSecrets.push_back(testPassword);
    }
    // Where `entry` stands in the order log; fails the test when it is missing.
    std::ptrdiff_t position(const std::string& entry) {
        // Finds the first occurrence only. A missing entry yields order.size(), and the test
        // carries on after the recorded failure.
        auto found = std::find(order.begin(), order.end(), entry);
        EXPECT_NE(found, order.end()) << entry;
        return found - order.begin();
    }
};

TEST_F(RunnerTest, BusyHelperEndsTheCheckBeforeAnyPromptWithTwoLines) {
    struct Case {
        const char* switchName;
        std::string failure;
    };
    for (const Case& c : {Case{"--verify-modes", "SERVICE_BUSY"}, Case{"--verify-service", "SERVICE_BUSY"},
                          Case{"--verify-live-vpn", L10n::text("SERVICE_BUSY: 请先从菜单断开当前连接。")}}) {
        // A new harness for each switch keeps one case's log and queued input out of the next.
        VerificationHarness run;
        run.world.busy = true;
        run.typedLines.push_back(testEmail);
        EXPECT_EQ(run.run({"app", c.switchName}), 1) << c.switchName;
        EXPECT_THAT(run.lines(), ElementsAre("DOMAIN_CONFIG_REFRESH=false; LOGIN_DOMAIN_COUNT=" + builtInCount(),
                                             "SERVICE_VERIFICATION_FAILED: " + c.failure));
        // An email is queued, so a missing prompt means the run ended earlier, not that input ran
        // out.
        EXPECT_THAT(run.order, ::testing::Not(::testing::Contains("write:Test email: ")));
        EXPECT_EQ(run.api.loginRequests(), 0u);
        EXPECT_THAT(run.order, ::testing::Not(::testing::Contains("helper:start")));
    }
}

TEST_F(RunnerTest, InstallationRunsWhileACoreRunsAndPassesWithDisconnectLineFlushTerminate) {
    world.busy = true;
    domainRefreshSucceeds = true;
    EXPECT_EQ(run({"app", "--install-service", "--verify-service"}), 0);
    EXPECT_THAT(lines(), ElementsAre("DOMAIN_CONFIG_REFRESH=true; LOGIN_DOMAIN_COUNT=1", "SERVICE_INSTALLED",
                                     "SERVICE_VERIFICATION_PASSED"));
    // Installing never asks for the helper's status, which is why the busy world set above does
    // not fail this run.
    EXPECT_THAT(order, ::testing::Not(::testing::Contains("helper:status")));
    const auto tail = std::vector<std::string>(order.end() - 4, order.end());
    EXPECT_THAT(tail, ElementsAre("helper:disconnect", "line:SERVICE_VERIFICATION_PASSED", "flush", "pass"));
}

TEST_F(RunnerTest, RefusedInstallationFailsWithTheInstallationTextAndNoInstalledLine) {
    world.installError = std::make_exception_ptr(ServiceError(ServiceError::install));
    EXPECT_EQ(run({"app", "--install-service"}), 1);
    // ElementsAre matches the whole list, so this also proves that SERVICE_INSTALLED was not
    // printed.
    EXPECT_THAT(modeLines(),
                ElementsAre("SERVICE_VERIFICATION_FAILED: " + L10n::text("服务安装或卸载未完成，请检查系统授权。")));
}

TEST_F(RunnerTest, ClosedInputAtThePromptFailsWithTheUnavailableTextAndNoRequest) {
    EXPECT_EQ(run({"app", "--verify-modes"}), 1);
    EXPECT_THAT(order, ::testing::Contains("write:Test email: "));
    // position() gives the first flush, so this also requires that nothing was flushed before the
    // prompt. The prompt must be flushed at once to be visible while the read waits.
    EXPECT_EQ(position("write:Test email: ") + 1, position("flush"));
    EXPECT_THAT(modeLines(), ElementsAre("SERVICE_VERIFICATION_FAILED: " +
                                         L10n::text("无法连接 VPN 服务，请在设置中安装或修复服务。")));
    EXPECT_EQ(api.loginRequests(), 0u);
}

TEST_F(RunnerTest, NoTerminalForThePasswordIsAFailedReadToo) {
    // Only the email is queued, so the run gets past the first prompt and fails on the password,
    // still before any login request.
    typedLines.push_back(testEmail);
    EXPECT_EQ(run({"app", "--verify-live-vpn"}), 1);
    EXPECT_THAT(modeLines(), ElementsAre("SERVICE_VERIFICATION_FAILED: " +
                                         L10n::text("无法连接 VPN 服务，请在设置中安装或修复服务。")));
    EXPECT_EQ(api.loginRequests(), 0u);
}

TEST_F(RunnerTest, FailureWithAnOpenSessionStopsItThenDisconnectsThenPrintsThenExits) {
    typeAccount();
    world.exitUnchanged = true;
    EXPECT_EQ(run({"app", "--verify-modes"}), 1);
    EXPECT_THAT(modeLines(), ElementsAre("SERVICE_VERIFICATION_FAILED: SYSTEM_TRAFFIC_BYPASSED_PROXY"));
    const auto stop = position("helper:stop");
    // The search starts at the stop because an earlier disconnect may be in the log. If none
    // follows, the result is order.size(), which the comparison with the line's position then
    // rejects.
    const auto disconnect = std::find(order.begin() + stop, order.end(), "helper:disconnect") - order.begin();
    const auto line = position("line:SERVICE_VERIFICATION_FAILED: SYSTEM_TRAFFIC_BYPASSED_PROXY");
    EXPECT_LT(stop, disconnect);
    EXPECT_LT(disconnect, line);
    EXPECT_THAT(std::vector<std::string>(order.end() - 2, order.end()), ElementsAre("flush", "fail"));
    // The log shows only that calls were made; these flags show that the session and proxy really
    // ended.
    EXPECT_FALSE(world.running);
    EXPECT_FALSE(world.proxyUp);
}

TEST_F(RunnerTest, RoutingRulesChecksPrintOneFlushedLineAndTerminateWithoutDisconnect) {
    EXPECT_EQ(run({"app", "--verify-default-rules", "--verify-modes"}), 0);
    // Two switches were given, yet one line is expected: the rules check ends the run before the
    // modes check prints anything. The assertion is fatal because the next line indexes the list.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], ::testing::StartsWith("BUNDLED_DEFAULT_ACTIVE=true; OFFLINE_FALLBACK=true; PROXY="));
    EXPECT_THAT(std::vector<std::string>(order.end() - 2, order.end()), ElementsAre("flush", "pass"));
    EXPECT_THAT(order, ::testing::Not(::testing::Contains("helper:disconnect")));
}

}  // namespace
}  // namespace velora::testing

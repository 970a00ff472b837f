/*
 * Runs the live tunnel and mode checks with real route lookups and a pretend everything else. The
 * harness supplies the account, the helper and the captured output; its world calls back into the
 * network lab when the pretend tunnel goes up or down, and the replaced probes then read the
 * result from the kernel. That callback has to be wired before a run starts, or the routes would
 * not follow the tunnel.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraClient/self-verification/tests/VerificationHarness.h"
#include "testsupport/NetworkLab.h"

namespace velora::testing {
namespace {

using ::testing::ElementsAre;

// The live and modes checks judging real kernel routes through the real route tool, in a client
// namespace where the pretend core's tunnel is a real TUN device with the halves of both address
// spaces routed through it.
class LiveLabTest : public ::testing::Test, public VerificationHarness {
protected:
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running, so a machine without a
        // usable lab reports skipped tests, not failures.
        if (!lab.usable()) GTEST_SKIP() << "network lab unavailable: " << lab.whyNot();
        typedLines.push_back(testEmail);
        typedSecrets.push_back(testPassword);
        world.tunnel = [this](bool up) { return up ? lab.tunnelUp() : lab.tunnelDown(); };
    }
    ServiceVerification::Environment labEnvironment(std::vector<std::string> arguments) {
        auto env = environment(std::move(arguments));
        auto settings = env.settings;
        settings.routeTool = lab.inClient(root.path(), VELORA_ROUTE_TOOL);
        settings.routeTarget = NetworkLab::resolver;
        // The real probes are built from a changed copy of the settings, so env.settings keeps the
        // harness values. Just the two route probes are taken over; the others stay pretend.
        auto real = ServiceVerification::liveProbes(settings);
        env.probes.routeInterface = real.routeInterface;
        env.probes.tunnelRoutesActive = real.tunnelRoutesActive;
        return env;
    }

    NetworkLab lab;
};

TEST_F(LiveLabTest, LiveTunnelSeesTheTunnelRoutesComeAndGo) {
    EXPECT_EQ(run(labEnvironment({"app", "--verify-live-vpn"})), 0);
    EXPECT_THAT(modeLines(),
                ElementsAre("LIVE_CONNECT_1=true", "TUNNEL_DNS_1=true", "LIVE_DISCONNECT_1=true; ROUTE_RESTORED=true",
                            "LIVE_CONNECT_2=true", "TUNNEL_DNS_2=true", "LIVE_DISCONNECT_2=true; ROUTE_RESTORED=true",
                            "SERVICE_VERIFICATION_PASSED"));
}

TEST_F(LiveLabTest, RoutesLeftBehindFailTheFirstCycleAndTheSessionIsStillStopped) {
    // Cycle 1 still prints its connect and DNS lines; the failure takes the place of its
    // disconnect line, and cycle 2 does not begin.
    world.routesStayAfterStop = true;
    EXPECT_EQ(run(labEnvironment({"app", "--verify-live-vpn"})), 1);
    EXPECT_THAT(modeLines(), ElementsAre("LIVE_CONNECT_1=true", "TUNNEL_DNS_1=true",
                                         "SERVICE_VERIFICATION_FAILED: ROUTE_NOT_RESTORED"));
    EXPECT_FALSE(world.running);
}

TEST_F(LiveLabTest, ModesSeeUnchangedRoutesInProxyModesAndTheTunnelInTunMode) {
    EXPECT_EQ(run(labEnvironment({"app", "--verify-modes"})), 0);
    EXPECT_THAT(modeLines(), ElementsAre("MODE_automatic=true; EXIT_IP=10.77.0.3", "RESTORE_automatic=true",
                                         "MODE_global=true; EXIT_IP=10.77.0.3", "RESTORE_global=true",
                                         "MODE_tun=true; EXIT_IP=10.77.0.3", "RESTORE_tun=true",
                                         "XPC_DISCONNECT_RESTORES_PROXY=true", "SERVICE_VERIFICATION_PASSED"));
}

}  // namespace
}  // namespace velora::testing

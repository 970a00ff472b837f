// The client under test run as a person at a terminal would run it, in the client namespace of the
// network lab, against the real helper daemon installed by the real installation script and the
// stand-in core, which forwards from the node's address and sets up the tunnel in TUN mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "VeloraClient/configuration-documents/ClientResources.h"
#include "VeloraHelper/tests/HelperInstallation.h"
#include "platform/sysconfig/DynamicStore.h"
#include "platform/sysconfig/PreferencesSession.h"
#include "testsupport/FakeAccountApi.h"
#include "testsupport/LabPages.h"
#include "testsupport/NamespaceEntry.h"
#include "testsupport/NetworkLab.h"
#include "testsupport/PtyProcess.h"

namespace velora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string domainLine = "DOMAIN_CONFIG_REFRESH=true; LOGIN_DOMAIN_COUNT=1";
const std::string unavailable =
    "SERVICE_VERIFICATION_FAILED: Unable to reach the VPN service. Install or repair it in Settings.";

class LabClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.usable()) GTEST_SKIP() << "network lab unavailable: " << lab.whyNot();
        // Everything from here on (the helper, its core, the account API, the client) lives in the
        // lab's client namespace; the pages live in its internet namespace.
        inside.emplace(lab.client());
        pages.emplace(lab.internet());
        api.emplace();
        installation = std::make_unique<HelperInstallation>(Transport::xpc);
        installation->addServices();
        // The system's proxies as a machine shows them: the user's own, from the first service.
        auto preferences = sysconfig::PreferencesSession::open(installation->root(), "lab");
        ASSERT_TRUE(preferences && preferences->apply());
        client = installation->root() / "client";
        app = client / "Tesmora.app";
        authority = client / "authority.pem";
        configFile = client / "test-config.json";

        fs::create_directories(app / "Contents/Resources" / ClientResources::bundleName / "Core");
        fs::create_directories(app / "Contents/Library/Helpers");
        fs::create_directories(app / "Contents/MacOS");
        fs::copy_file(VELORA_CLIENT_UNDER_TEST, executable());
        std::ofstream(app / "Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>VeloraClient</string></dict></plist>\n";
        fs::copy(VELORA_RESOURCES_FOLDER, app / "Contents/Resources" / ClientResources::bundleName,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy_file(installation->core(), app / "Contents/Resources" / ClientResources::bundleName / "Core/sing-box");
        fs::copy_file(installation->helperFolder() / "VeloraHelper", app / "Contents/Library/Helpers/VeloraHelper");
        fs::create_directories(client / "keychain");
        fs::copy_file(api->authorityFile(), authority);

        auto policy = installation->defaultPolicy();
        policy["ClientRequirement"] = HelperInstallation::requirementOf(executable());
        installation->writePolicy(policy);
        scriptCore({});
        startHelper();
        writeConfig({});
    }

    // The application bundle's program is the client under test.
    fs::path executable() const { return app / "Contents/MacOS/VeloraClient"; }

    void startHelper() {
        installation->startDaemon();
        ASSERT_TRUE(installation->waitUntilServing()) << installation->daemonOutput();
    }
    void scriptCore(nlohmann::json extra) {
        nlohmann::json script = {{"forward", {{"source", "10.77.0.3"}}}};
        if (extra.is_object()) script.update(extra);
        installation->scriptCore(script);
    }
    void writeConfig(const nlohmann::json& extra) {
        nlohmann::json config = {
            {"systemRoot", installation->root().string()},
            {"dataFolder", client.string()},
            {"mainBundleFolder", app.string()},
            {"keychainFolder", (client / "keychain").string()},
            {"certificateAuthorityFile", authority.string()},
            {"resolveOverrides", api->resolveOverrides()},
            {"domainSource", api->domainSource()},
            {"enlinkKey", api->enlinkKey()},
            {"serviceSocket", true},
            {"routeTool", VELORA_ROUTE_TOOL},
            {"routeTarget", NetworkLab::resolver},
            {"tracePage", pages->url(LabPages::tracePath)},
            {"noContentPage", pages->url(LabPages::noContentPath)},
            {"successPage", pages->url(LabPages::successPath)},
        };
        if (extra.is_object()) config.update(extra);
        std::ofstream(configFile, std::ios::trunc) << config.dump();
        for (const auto& entry : fs::recursive_directory_iterator(client))
            ::chown(entry.path().c_str(), allowedUID, allowedUID);
        ::chown(client.c_str(), allowedUID, allowedUID);
    }

    // The client as the helper's user, on a terminal of its own.
    std::unique_ptr<PtyProcess> start(std::vector<std::string> switches) {
        std::vector<std::string> argv{executable().string(), "--test-config", configFile.string()};
        argv.insert(argv.end(), switches.begin(), switches.end());
        PtyProcess::Options options{
            .environment = std::vector<std::string>{"HOME=" + client.string(), "LANGUAGE=en_US", "PATH=/usr/bin:/bin",
                                                    "CURL_CA_BUNDLE=" + authority.string()},
            .user = allowedUID};
        return std::make_unique<PtyProcess>(argv, options);
    }
    std::optional<int> signIn(PtyProcess& run) {
        EXPECT_TRUE(run.waitFor("Test email: ", std::chrono::seconds(30))) << run.output();
        run.type("Tester@Velora.TEST\n");
        EXPECT_TRUE(run.waitFor("Test password: ")) << run.output();
        run.type("s3cret pass\n");
        return run.wait(std::chrono::seconds(150));
    }
    // The result lines without the prompts and the typed e-mail.
    static std::vector<std::string> resultLines(const PtyProcess& run) {
        std::vector<std::string> lines;
        for (auto line : run.lines()) {
            for (const std::string prompt : {"Test email: ", "Test password: "})
                if (line.starts_with(prompt)) line.erase(0, prompt.size());
            if (!line.empty() && line != "Tester@Velora.TEST") lines.push_back(line);
        }
        return lines;
    }
    bool tunnelGone() const { return ::system(("ip -n " + lab.client() + " link show utun7 >/dev/null 2>&1").c_str()) != 0; }
    std::optional<plist::PlistValue> systemProxies() const {
        return installation->dynamicStoreValue(sysconfig::PreferencesSession::proxiesKey);
    }
    bool coreRunning() const { return installation->startFolders().size() > 0; }

    NetworkLab lab;
    std::optional<NamespaceEntry> inside;
    std::optional<LabPages> pages;
    std::optional<FakeAccountApi> api;
    std::unique_ptr<HelperInstallation> installation;
    fs::path client, app, authority, configFile;
};

TEST_F(LabClientTest, ServiceStartsAndStopsTheRealHelpersCoreTwice) {
    auto run = start({"--verify-service"});
    EXPECT_EQ(run->wait(std::chrono::seconds(60)), 0) << run->output() << run->errorOutput();
    EXPECT_THAT(run->lines(), ElementsAre(domainLine, "SERVICE_START_STOP_1=true", "SERVICE_START_STOP_2=true",
                                          "SERVICE_VERIFICATION_PASSED"));
    EXPECT_FALSE(coreRunning());
}

TEST_F(LabClientTest, AMissingOrRefusingHelperEndsTheRunWithoutAHang) {
    // Missing: the helper is installed but no daemon serves its endpoint.
    installation->signalDaemon(SIGTERM);
    ASSERT_TRUE(installation->waitForDaemonExit());
    auto missing = start({"--verify-modes"});
    EXPECT_EQ(missing->wait(std::chrono::seconds(60)), 1) << missing->output();
    EXPECT_THAT(missing->lines(), ElementsAre(domainLine, unavailable));

    // Refusing: the daemon serves another user only.
    auto policy = installation->defaultPolicy();
    policy["ClientRequirement"] = HelperInstallation::requirementOf(executable());
    policy["AllowedUID"] = std::int64_t{strangerUID};
    installation->writePolicy(policy);
    startHelper();
    auto refused = start({"--verify-service"});
    EXPECT_EQ(refused->wait(std::chrono::seconds(60)), 1) << refused->output();
    EXPECT_THAT(refused->lines(), ElementsAre(domainLine, unavailable));
    EXPECT_FALSE(coreRunning());
}

TEST_F(LabClientTest, ModesConnectEveryModeThroughTheNodeAndRestoreTheMachine) {
    const auto before = systemProxies();
    ASSERT_EQ(before, plist::PlistValue(HelperInstallation::userProxies()));
    auto run = start({"--verify-modes"});
    EXPECT_EQ(signIn(*run), 0) << run->output() << run->errorOutput();
    EXPECT_THAT(resultLines(*run),
                ElementsAre(domainLine, "MODE_automatic=true; EXIT_IP=10.77.0.3", "RESTORE_automatic=true",
                            "MODE_global=true; EXIT_IP=10.77.0.3", "RESTORE_global=true",
                            "MODE_tun=true; EXIT_IP=10.77.0.3", "RESTORE_tun=true",
                            "XPC_DISCONNECT_RESTORES_PROXY=true", "SERVICE_VERIFICATION_PASSED"));
    // The baseline went out directly, every mode through the core.
    EXPECT_THAT(pages->traceCallers(), ElementsAre("10.77.0.2", "10.77.0.3", "10.77.0.3", "10.77.0.3"));
    EXPECT_EQ(systemProxies(), before);
    EXPECT_TRUE(tunnelGone());
    EXPECT_FALSE(coreRunning());
}

TEST_F(LabClientTest, ModesSeeACoreThatLeavesFromTheClientsOwnAddress) {
    scriptCore({{"forward", {{"source", "10.77.0.2"}}}});
    const auto before = systemProxies();
    auto run = start({"--verify-modes"});
    EXPECT_EQ(signIn(*run), 1) << run->output();
    EXPECT_THAT(resultLines(*run), ElementsAre(domainLine, "SERVICE_VERIFICATION_FAILED: SYSTEM_TRAFFIC_BYPASSED_PROXY"));
    EXPECT_EQ(systemProxies(), before);
    EXPECT_FALSE(coreRunning());
}

TEST_F(LabClientTest, ATracePageOfMegabytesEndsTheModesBeforeAnyPrompt) {
    pages->padTrace(4 << 20);
    auto run = start({"--verify-modes"});
    EXPECT_EQ(run->wait(std::chrono::seconds(60)), 1) << run->output();
    ASSERT_EQ(run->lines().size(), 2u) << run->output();
    EXPECT_THAT(run->lines()[1], ::testing::StartsWith("SERVICE_VERIFICATION_FAILED: "));
    EXPECT_EQ(run->output().find("Test email:"), std::string::npos);
}

TEST_F(LabClientTest, LiveTunnelConnectsTwiceThroughTheRealTunnel) {
    auto run = start({"--verify-live-vpn"});
    EXPECT_EQ(signIn(*run), 0) << run->output() << run->errorOutput();
    EXPECT_THAT(resultLines(*run),
                ElementsAre(domainLine, "LIVE_CONNECT_1=true", "TUNNEL_DNS_1=true",
                            "LIVE_DISCONNECT_1=true; ROUTE_RESTORED=true", "LIVE_CONNECT_2=true", "TUNNEL_DNS_2=true",
                            "LIVE_DISCONNECT_2=true; ROUTE_RESTORED=true", "SERVICE_VERIFICATION_PASSED"));
    EXPECT_TRUE(tunnelGone());
}

TEST_F(LabClientTest, StabilitySamplesCountFailuresWithoutFailingTheRun) {
    pages->answer(LabPages::successPath, 500);
    auto run = start({"--verify-stability"});
    EXPECT_EQ(signIn(*run), 0) << run->output() << run->errorOutput();
    std::vector<std::string> expected{domainLine};
    for (int k = 1; k <= 2; ++k) {
        expected.push_back("LIVE_CONNECT_" + std::to_string(k) + "=true");
        expected.push_back("TUNNEL_DNS_" + std::to_string(k) + "=true");
        for (int i = 1; i <= 12; ++i)
            expected.push_back("SAMPLE_" + std::to_string(k) + "_" + std::to_string(i) +
                               (i % 3 == 0 ? "=false; CURL_CODE=22" : "=true; CURL_CODE=0"));
        expected.push_back("SYSTEM_REQUESTS_" + std::to_string(k) + "=8/12");
        expected.push_back("LIVE_DISCONNECT_" + std::to_string(k) + "=true; ROUTE_RESTORED=true");
    }
    expected.push_back("SERVICE_VERIFICATION_PASSED");
    EXPECT_THAT(resultLines(*run), ElementsAreArray(expected));
}

// Faults of the outside world, each ending in its token and status 1 with the session stopped.
struct LiveFault {
    std::string name;
    nlohmann::json core;    // added to the stand-in's script
    nlohmann::json config;  // added to the client's test configuration
    std::string page;       // a page that answers 500
    std::vector<std::string> lines;
};

void PrintTo(const LiveFault& fault, std::ostream* out) {
    *out << fault.name;
}

class LabLiveFaultTest : public LabClientTest, public ::testing::WithParamInterface<LiveFault> {};

TEST_P(LabLiveFaultTest, EndsInItsTokenWithTheSessionStopped) {
    if (!GetParam().core.empty()) scriptCore(GetParam().core);
    if (!GetParam().config.empty()) writeConfig(GetParam().config);
    if (!GetParam().page.empty()) pages->answer(GetParam().page, 500);
    auto run = start({"--verify-live-vpn"});
    EXPECT_EQ(signIn(*run), 1) << run->output() << run->errorOutput();
    std::vector<std::string> expected{domainLine};
    expected.insert(expected.end(), GetParam().lines.begin(), GetParam().lines.end());
    EXPECT_THAT(resultLines(*run), ElementsAreArray(expected));
    EXPECT_FALSE(coreRunning());
}

std::string writeTool(const std::string& name, const std::string& body) {
    const fs::path path = fs::temp_directory_path() / ("velora-lab-" + name);
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
    return path.string();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LabLiveFaultTest,
    ::testing::Values(
        LiveFault{"CoreLeavesRoutesBehind",
                  {{"leaveRoutes", true}},
                  {},
                  "",
                  {"LIVE_CONNECT_1=true", "TUNNEL_DNS_1=true", "SERVICE_VERIFICATION_FAILED: ROUTE_NOT_RESTORED"}},
        LiveFault{"RouteToolFloods",
                  {},
                  {{"routeTool", writeTool("flood", "yes '  destination: default' | head -c 1048576\necho '  interface: utun7'\n")},
                   {"controllerRouteTool", VELORA_ROUTE_TOOL}},
                  "",
                  {"LIVE_CONNECT_1=true", "SERVICE_VERIFICATION_FAILED: SYSTEM_ROUTES_NOT_INSTALLED"}},
        LiveFault{"RouteToolHangs",
                  {},
                  {{"routeTool", writeTool("hang", "exec sleep 60\n")}, {"controllerRouteTool", VELORA_ROUTE_TOOL}},
                  "",
                  {"LIVE_CONNECT_1=true", "SERVICE_VERIFICATION_FAILED: SYSTEM_ROUTES_NOT_INSTALLED"}},
        LiveFault{"NoContentPageFails",
                  {},
                  {},
                  LabPages::noContentPath,
                  {"LIVE_CONNECT_1=true", "TUNNEL_DNS_1=true", "SERVICE_VERIFICATION_FAILED: SYSTEM_HTTPS_FAILED"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velora::testing

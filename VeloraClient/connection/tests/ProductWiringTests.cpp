// The product's wiring of the controller, the account service and the start-up gate to the real
// settings file and document stores.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/configuration-documents/RoutingRuleStore.h"
#include "VeloraClient/connection/ConnectionMode.h"
#include "VeloraClient/connection/ProductServices.h"
#include "VeloraClient/connection/StartupProxyActivation.h"
#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/connection/tests/FakeDefaults.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/ManualExecutor.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using nlohmann::json;

// Feeds a settings file, a domain document and a routing rule document through the product's own
// functions and checks the connection document that comes out. The fixture puts the inputs under a
// temporary root and builds both stores over them; document() then joins settings and stores into
// a builder and parses its text as JSON. The remaining tests work without the fixture: they take
// the start-up gate through its conditions, read server names out of node links, and run child
// programs to see how an exit status or a failed start comes back.
const VeloraNode node{0, "Tokyo", "VLESS", "vless://8a2c5f4e-0e6b-4b1f-9b0a-3c2d1e0f9a8b@node.example:443"};

std::string dump(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Every "domain_suffix" list of the route rules, in order, with the outbound each goes to.
std::vector<std::pair<std::vector<std::string>, std::string>> domainRules(const json& document) {
    std::vector<std::pair<std::vector<std::string>, std::string>> found;
    for (const json& rule : document.at("route").at("rules")) {
        // Rules without the key are passed over; a domain rule that lacks an outbound makes at()
        // throw and so fails the test.
        if (rule.contains("domain_suffix")) found.emplace_back(rule.at("domain_suffix"), rule.at("outbound"));
    }
    return found;
}

class ProductWiring : public ::testing::Test {
protected:
    void SetUp() override {
        // The keys are bare and the strings single-quoted, so this is not strict JSON and the
        // store has to accept the looser form. The dnsBackup address appears nowhere else in the
        // inputs, so finding it in a built document proves that this file was read.
        std::ofstream(root.path() / "domain-config.json")
            << R"({oU:[{name:'a',url:'https://a.example'}],sU:'https://s.example',jU:'https://j.example',)"
               R"(dnsBackup:['https://192.0.2.9/q']})";
        DomainConfigurationStore::Settings domainSettings;
        domainSettings.cacheURL = root.path() / "domain-config.json";
        domainSettings.defaults = &defaults;
        domainSettings.record = [](std::string_view, DiagnosticLog::Fields) {};
        domainSettings.systemRoot = root.path();
        domains = DomainConfigurationStore::make(std::move(domainSettings));

        RoutingRuleStore::Settings ruleSettings;
        ruleSettings.cacheURL = root.path() / "routing-rules.json";
        // Nothing writes routing-rules.json under the root, so the rules in force come from this
        // bundled text.
        ruleSettings.bundledData = toBytes(
            R"({"version":1,"revision":"r1","updated_at":"2024-05-01T00:00:00Z","update_interval_hours":6,)"
            R"("proxy_domain_suffix":["p.example"],"direct_domain_suffix":["d.example"],"direct_ip_cidr":["198.51.100.0/24"]})");
        ruleSettings.record = [](std::string_view, DiagnosticLog::Fields) {};
        ruleSettings.systemRoot = root.path();
        rules = RoutingRuleStore::make(executor, std::move(ruleSettings));
    }

    json document(bool bypassPrivate) {
        // The builder is made anew on each call, but over the same settings and stores, so two
        // documents differ only by what a test changed in between and by bypassPrivate.
        const auto build = VPNController::documentBuilder(VPNController::storeInputs(defaults, rules, domains));
        return json::parse(dump(build(node, bypassPrivate, 20000, "TOKEN", false, true)));
    }

    // Members are destroyed in reverse order, so the stores go before the executor and the
    // settings that they were given, and the temporary folder goes last.
    testing::TempRoot root;
    UserDefaults defaults{root.path() / "Preferences/app.plist"};
    ManualExecutor executor;
    std::shared_ptr<DomainConfigurationStore> domains;
    std::shared_ptr<RoutingRuleStore> rules;
};

TEST_F(ProductWiring, TheDocumentReadsTheUsersDomainsTheRulesInForceAndTheDnsBackupsAtEachPreparation) {
    defaults.set("customProxyDomains", plist::PlistArray{"Mine.Example", "mine.example", "two.example"});
    // The rules must already be in force here; without them the expected lists below could not
    // appear.
    ASSERT_TRUE(rules->current().get());
    const json automatic = document(true);
    // The user's three entries become two: "Mine.Example" is lowered to "mine.example" and then
    // merges with its duplicate. Their rule comes first, ahead of the rule document's direct and
    // proxy lists.
    EXPECT_EQ(domainRules(automatic),
              (std::vector<std::pair<std::vector<std::string>, std::string>>{
                  {{"mine.example", "two.example"}, "proxy"}, {{"d.example"}, "direct"}, {{"p.example"}, "proxy"}}));
    // domainRules() sees only suffix lists, so the address range and the DNS backup are looked for
    // in the whole text.
    EXPECT_NE(automatic.dump().find("198.51.100.0/24"), std::string::npos);
    EXPECT_NE(automatic.dump().find("192.0.2.9"), std::string::npos);

    // Read afresh: a change of the user's list shows in the next document; one bad entry drops it all.
    defaults.set("customProxyDomains", plist::PlistArray{"ok.example", "not a domain"});
    const json global = document(false);
    EXPECT_TRUE(domainRules(global).empty()) << global.dump();
    // Searching the whole text also catches the rule document's domain in places other than a
    // suffix list.
    EXPECT_EQ(global.dump().find("d.example"), std::string::npos);
}

TEST_F(ProductWiring, ModeAndNodeMemoryLiveInTheSettingsFile) {
    // No connectionMode is stored yet, so the mode has to come from this flag, where the integer 1
    // counts as on.
    defaults.set("tunEnabled", std::int64_t{1});
    EXPECT_EQ(ConnectionMode::load(defaults), ConnectionMode::tun);
    // A second reader on the same file shows that load() also wrote down the mode it derived.
    EXPECT_EQ(UserDefaults(defaults.file()).string("connectionMode"), "tun");

    const std::vector<VeloraNode> nodes{node, {1, "Osaka", "ss", "ss://b"}};
    NodeSelectionStore::remember(nodes[1], defaults);
    StartupProxyActivation gate;
    // The remembered node wins although it is second in the list.
    EXPECT_EQ(gate.nodeIfReady(nodes, true, true, true, defaults), nodes[1]);
    UserDefaults reread(defaults.file());
    // The stored mode was tun until now: handing out a node also sets the mode to automatic.
    EXPECT_EQ(reread.string("connectionMode"), "automatic");
    EXPECT_EQ(reread.string("selectedNodeName"), "Osaka");
}

TEST(StartupProxyActivation, NamesANodeOnlyWhilePendingAndAllIsReady) {
    const std::vector<VeloraNode> nodes{node};
    struct Row {
        bool cancelled, serviceReady, subscriptionUpdated, eligibleAccount;
    };
    // Each row spoils exactly one condition, so every refusal has a single cause.
    for (const Row row : {Row{true, true, true, true}, Row{false, false, true, true}, Row{false, true, false, true},
                          Row{false, true, true, false}}) {
        testing::FakeDefaults defaults;
        defaults.values["connectionMode"] = plist::PlistValue("tun");
        StartupProxyActivation gate;
        if (row.cancelled) gate.cancel();
        EXPECT_EQ(gate.nodeIfReady(nodes, row.serviceReady, row.subscriptionUpdated, row.eligibleAccount, defaults),
                  std::nullopt);
        // A refusal leaves the stored tun mode alone; only a named node may change the settings.
        EXPECT_TRUE(defaults.writes.empty());
    }
    testing::FakeDefaults defaults;
    StartupProxyActivation gate;
    // An empty list gives no node, yet uses nothing up: the same gate answers as soon as there are
    // nodes.
    EXPECT_EQ(gate.nodeIfReady({}, true, true, true, defaults), std::nullopt);
    // The gate does not close by itself.
    EXPECT_EQ(gate.nodeIfReady(nodes, true, true, true, defaults), node);
    EXPECT_EQ(gate.nodeIfReady(nodes, true, true, true, defaults), node);
    EXPECT_TRUE(gate.pending);
    EXPECT_EQ(defaults.string("connectionMode"), "automatic");
}

TEST(ProductServices, TheAccountServiceLogsEachNodesServerAsItsOutboundNamesIt) {
    struct Case {
        VeloraNode node;
        std::optional<std::string> server;
        bool droppedOptions = false;
    };
    // In the plugin value %3B stands for ";" and %3D for "=", so the last link asks for
    // "obfs-local;obfs=http;fast-open". The extra fast-open is what sets droppedOptions; the same
    // link without it keeps all its options. Links that yield no outbound give no summary at all.
    const Case cases[] = {
        {node, "node.example"},
        {{0, "bad", "VLESS", "vless://no-at-sign"}, std::nullopt},
        {{0, "odd", "unknown", "mystery://x"}, std::nullopt},
        {{0, "obfs", "SS", "ss://m:p@ss.example:3?plugin=obfs-local%3Bobfs%3Dhttp"}, "ss.example"},
        {{0, "fast", "SS", "ss://m:p@ss.example:3?plugin=obfs-local%3Bobfs%3Dhttp%3Bfast-open"}, "ss.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node.name);
        const auto summary = ProductServices::outboundServer(c.node);
        // Must be fatal: past this line both values are present or both are absent, which makes
        // the dereferences below valid.
        ASSERT_EQ(summary.has_value(), c.server.has_value());
        if (!summary) continue;
        EXPECT_EQ(summary->server, *c.server);
        EXPECT_EQ(summary->droppedOptions, c.droppedOptions);
    }
}

TEST(VPNControllerRun, GivesTheStatusOrThrowsWhenTheProgramCannotStart) {
    ManualExecutor executor;
    std::optional<std::int32_t> status;
    bool threw = false;
    spawn(executor, [&]() -> Task<void> {
        // Named first: g++ 12 mishandles temporaries inside a co_await expression.
        std::vector<std::string> floodThenFail{"-c", "yes | head -c 1000000; exit 3"};
        auto flood = VPNController::run("/bin/sh", std::move(floodThenFail), std::chrono::seconds(30));
        // A million bytes is more than a pipe holds by default, so a run that collected output
        // without draining it would block the child, and the status 3 would not arrive.
        status = co_await std::move(flood);
        try {
            auto missing = VPNController::run("/nonexistent/program", {}, std::chrono::seconds(30));
            co_await std::move(missing);
        } catch (const std::system_error&) {
            threw = true;
        }
    });
    // The failed start comes last in the coroutine, so waiting for it covers the first run too.
    executor.runUntil([&] { return threw; }, std::chrono::seconds(30));
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace velora

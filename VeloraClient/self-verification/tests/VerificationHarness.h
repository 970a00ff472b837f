#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/connection/VPNServiceConnection.h"
#include "VeloraClient/self-verification/ServiceVerification.h"
#include "platform/keychain/testing/FileKeychain.h"
#include "platform/terminal/Console.h"
#include "runtime/ManualExecutor.h"
#include "testsupport/FakeAccountApi.h"
#include "testsupport/TempRoot.h"

namespace velora {
class UserDefaults;
}

namespace velora::testing {

// One sequence of what a run did, across the console, the helper and the exits, so that tests
// can assert their order.
using OrderLog = std::vector<std::string>;

// The console of a run: "line:<text>" per line, "write:<text>" for text without a line end,
// "flush" per flush.
class CapturingConsole final : public terminal::Console {
public:
    explicit CapturingConsole(OrderLog& order) : order_(order) {}
    void write(std::string_view text) override;
    void flush() override { order_.push_back("flush"); }
    std::vector<std::string> lines() const { return lines_; }
    std::string text() const { return text_; }

private:
    OrderLog& order_;
    std::string text_;
    std::vector<std::string> lines_;
};

// The machine a run looks at: the helper's core, the routes, the tunnel DNS entry, the system
// proxy and the exit address, moved by the fake helper as a real one would move them, with the
// faults the checks must catch.
struct World {
    bool running = false;
    bool routeUp = false;
    bool dnsUp = false;
    bool proxyUp = false;
    std::string baselineRoute = "eth0";
    plist::PlistDict baselineProxies;

    // Faults.
    bool busy = false;
    bool exitUnchanged = false;
    bool routesStayAfterStop = false;
    bool dnsStaysAfterStop = false;
    bool dnsWhileProxy = false;
    bool dnsMissingInTun = false;
    bool proxyStaysOnDrop = false;
    // On a dropped link the proxies come back only this long after it.
    std::optional<Duration> proxyBackAfterDrop;
    std::optional<Duration> droppedAt;
    bool proxyStaysAfterStop = false;
    bool statusNotRunningAfterStart = false;
    bool statusRunningAfterStop = false;
    std::optional<std::exception_ptr> startError;
    // The start with this number (from 1) is refused with a helper text.
    int refusedStart = 0;
    std::optional<std::exception_ptr> installError;
    std::deque<std::int32_t> programStatuses;

    // Brings a real tunnel device up (true) or down (false) with the pretend core's routes.
    std::function<bool(bool up)> tunnel;

    std::vector<std::vector<std::string>> programCalls;
    std::vector<Bytes> startedConfigurations;
};

// A helper that runs a pretend core in the world: start brings up what the configuration asks
// for, stop and a dropped link take it down.
class FakeHelper final : public VPNServiceConnection {
public:
    FakeHelper(World& world, OrderLog& order, const MainExecutor& clock)
        : world_(world), order_(order), clock_(clock) {}
    bool installed() const override { return true; }
    void refresh() override {}
    void validateClientContext() override {}
    Task<void> install() override;
    Task<void> start(Bytes configuration) override;
    Task<void> stop() override;
    Task<Status> status() override;
    void disconnect() override;

private:
    World& world_;
    OrderLog& order_;
    const MainExecutor& clock_;
    bool afterStart_ = false;
    int starts_ = 0;
};

// A run of the runner against the world, the fake account API and a file keychain.
class VerificationHarness {
public:
    VerificationHarness();
    ~VerificationHarness();

    ServiceVerification::Environment environment(std::vector<std::string> arguments);
    // Runs to one of the two exits, moving virtual time whenever nothing is due; the exit status.
    std::optional<int> run(std::vector<std::string> arguments);
    std::optional<int> run(ServiceVerification::Environment environment);

    std::vector<std::string> lines() const { return console.lines(); }
    // The lines after the domain-configuration line.
    std::vector<std::string> modeLines() const;
    std::shared_ptr<VPNController> controller();
    CredentialStore verificationStore() const;

    TempRoot root;
    ManualExecutor executor;
    OrderLog order;
    CapturingConsole console{order};
    World world;
    std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>(world, order, executor);
    FakeAccountApi api;
    std::shared_ptr<FileKeychain> keychain;
    std::deque<std::optional<std::string>> typedLines;
    std::deque<std::optional<std::string>> typedSecrets;
    std::optional<RoutingRuleStore::Fetch> rulesFetch;
    bool domainRefreshSucceeds = false;

private:
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<VPNController> controller_;
    std::shared_ptr<RoutingRuleStore> sharedRules_;
};

// The typed account of the prompts.
inline constexpr const char* testEmail = "  Tester@Velora.TEST ";
inline constexpr const char* testPassword = "pass word";

}  // namespace velora::testing

#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/account/CredentialStore.h"
#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/account/VeloraNode.h"
#include "VeloraClient/account/VeloraService.h"
#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/configuration-documents/RoutingRuleStore.h"
#include "VeloraClient/configuration-documents/RoutingRules.h"
#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/connection/VPNServiceConnection.h"
#include "VeloraClient/self-verification/VerificationSettings.h"
#include "platform/crypto/Uuid.h"
#include "platform/netconfig/IPAddress.h"
#include "platform/plist/PlistValue.h"
#include "platform/terminal/Console.h"
#include "runtime/Bytes.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"

// The command-line self-verification: one mode per run, chosen by a switch, that exercises a part
// of the real system and prints result lines, then ends the process with status 0 or 1.
namespace velora::ServiceVerification {

inline constexpr std::string_view passLine = "SERVICE_VERIFICATION_PASSED";
inline constexpr std::string_view failurePrefix = "SERVICE_VERIFICATION_FAILED: ";
inline constexpr std::string_view verificationService = "com.tesmora.mac.login.verification";
// The core's address on the tunnel, which names the tunnel's device, and the DNS address behind it.
inline constexpr std::string_view tunnelLinkAddress = "172.29.239.1";
inline constexpr std::string_view tunnelDNSAddress = "172.29.239.2";

// The renewal address's answer, read without following it.
struct RedirectAnswer {
    long status = 0;
    std::optional<std::string> location;
};

// How a run looks at the machine from outside the connection engine.
struct Probes {
    // The interface that carries traffic to the public resolver, or "unknown".
    std::function<Task<std::string>()> routeInterface;
    // The public address the exit-address page reports.
    std::function<Task<std::string>()> publicIP;
    std::function<bool()> tunnelDNSPresent;
    // The system's effective proxy settings; empty when there are none.
    std::function<plist::PlistDict()> systemProxies;
    std::function<Task<bool>()> tunnelRoutesActive;
    // A program's exit status, all three streams on the null device, killed at the deadline.
    std::function<Task<std::int32_t>(std::filesystem::path, std::vector<std::string>, std::chrono::milliseconds)>
        runProgram;
    // One GET of the renewal address through a client that refuses redirects.
    std::function<Task<RedirectAnswer>(std::string url)> renewalRequest;
};

// Everything a run touches. The product's is `live(arguments)`; tests replace any part.
struct Environment {
    std::vector<std::string> arguments;
    MainExecutor* executor = nullptr;
    terminal::Console* console = nullptr;
    std::function<std::optional<std::string>()> readLine;
    std::function<std::optional<std::string>(std::string_view prompt)> readSecret;

    std::shared_ptr<VPNServiceConnection> helper;
    std::function<std::shared_ptr<VPNController>()> controller;
    std::function<std::shared_ptr<DomainConfigurationStore>()> domains;
    std::function<std::shared_ptr<RoutingRuleStore>()> routingRules;
    // The offline check's private store is made from these, with its own cache and fetch.
    RoutingRuleStore::Settings privateRuleStore;
    std::function<const std::optional<RoutingRules>&()> bundledRules;
    std::function<std::shared_ptr<VeloraService>()> makeAccountService;
    std::function<CredentialStore()> verificationStore;
    // A uniform draw from [low, high], for the start-stop check's port.
    std::function<std::int64_t(std::int64_t low, std::int64_t high)> uniform;

    VerificationSettings settings;
    Probes probes;

    // The two ways out: the application's termination (status 0), and the immediate exit with 1.
    std::function<void()> pass;
    std::function<void()> fail;
};

// The product's environment over the shared instances and the real probes.
Environment live(std::vector<std::string> arguments);
// The real probes of `settings`.
Probes liveProbes(const VerificationSettings& settings);

// Performs the mode the arguments select and ends the process through one of the two exits.
// Never throws.
Task<void> run(Environment environment);

// The failure line's text for an error: its own user text, a fixed text for a transport error
// (never the transfer's detail, which names hosts and may carry a token), the domain and code of
// an error without text, else what() or "unknown error".
std::string failureText(const std::exception_ptr& error);

// Route tool output -> the interface name; "unknown" without an "interface:" line or for output
// that is not UTF-8.
std::string interfaceFromRouteOutput(std::string_view output);
// Exit-address page body -> the text after the first line's "ip=", unchanged; none when there is
// no such line or nothing follows the prefix. Invalid UTF-8 is replaced, never refused.
std::optional<std::string> addressFromTraceBody(std::string_view body);
// The value of the first query item named "target", percent-decoded; none without one.
std::optional<std::string> renewalTarget(std::string_view url);
// The first node whose protocol is exactly "AnyTLS".
std::optional<VeloraNode> firstAnyTLSNode(const std::vector<VeloraNode>& nodes);
// Whether a link's DNS servers are exactly the tunnel DNS address.
bool listsOnlyTunnelDNS(const std::optional<std::vector<netconfig::IPAddress>>& servers);
// Whether the system's name resolution goes to the tunnel: where resolved runs, its DNS for the
// tunnel's device is the tunnel DNS address alone; and every name server of resolv.conf, and every
// one resolved holds for any link, globally or as a fallback, but the local host's and link-local
// ones, is routed through that device. False without the device, with a resolv.conf that cannot be
// read or a resolved that does not tell its servers.
bool tunnelDNSInEffect(const std::filesystem::path& systemRoot);
// The download that never succeeds: "not connected to the Internet".
Task<Bytes> offlineFetch();
// Deletes the verification account's item, ignoring every error.
void clearVerificationAccount(const CredentialStore& store);

// The fingerprint line of a sealed identity and its identifier, without the line end.
std::string fingerprintLine(std::string_view sealedText, const crypto::Uuid& identifier);
// Prints the store's fingerprint line; throws (printing nothing) on any failure.
void installationIdentityFingerprint(InstallationIdentityStore& store, terminal::Console& console);

// For the program's entry point, before any application object exists: the shared identity
// store's fingerprint line on standard output and status 0, or the fixed failure text on standard
// error and status 1.
int verifyInstallationIdentity();

// For the application delegate once launching has finished: when one argument is a switch of the
// runner, starts the run on the application's main executor and returns true; the run ends the
// process itself. False (nothing started) for a menu-bar launch.
bool startIfRequested(const std::vector<std::string>& arguments);

}  // namespace velora::ServiceVerification

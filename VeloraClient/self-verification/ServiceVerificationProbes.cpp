#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include "VeloraClient/connection/TunnelRouteCheck.h"
#include "VeloraClient/self-verification/ServiceVerification.h"
#include "VeloraClient/self-verification/SystemProxyRoute.h"
#include "VeloraClient/self-verification/VerificationRun.h"
#include "VeloraClient/texts-and-diagnostics/NoRedirectDelegate.h"
#include "platform/desktopproxy/EffectiveProxies.h"
#include "platform/http/Session.h"
#include "platform/http/TransportError.h"
#include "platform/netconfig/NameServers.h"
#include "platform/netconfig/ResolvedLinks.h"
#include "platform/netconfig/RouteTable.h"
#include "platform/process/RunProcess.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"
#include "platform/url/PercentCoding.h"
#include "platform/url/Url.h"
#include "runtime/RunInBackground.h"

namespace velora::ServiceVerification {
namespace {

// Lines split at "\n" alone, empty ones dropped.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto piece = text.substr(0, end);
        if (!piece.empty()) lines.push_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// One transfer on a worker, which holds it as long as it runs; leaving the awaiting frame by any
// way asks it to stop, as closing a session cancels its outstanding tasks.
struct Transfer {
    http::Session session;
    http::Request request;
    std::stop_source stop;
};

class StopOnExit {
public:
    explicit StopOnExit(std::stop_source stop) : stop_(std::move(stop)) {}
    ~StopOnExit() { stop_.request_stop(); }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;

private:
    std::stop_source stop_;
};

Task<http::Response> perform(std::shared_ptr<Transfer> transfer) {
    StopOnExit guard(transfer->stop);
    auto work = [transfer] { return transfer->session.perform(transfer->request, transfer->stop.get_token()); };
    co_return co_await runInBackground(std::move(work));
}

http::SessionConfig sessionConfig(const VerificationSettings& settings, std::chrono::milliseconds idle,
                                  std::chrono::milliseconds total) {
    http::SessionConfig config;
    config.requestIdleTimeout = idle;
    config.resourceTimeout = total;
    config.proxy = SystemProxyRoute::current();
    config.testCertificateAuthorityFile = settings.testCertificateAuthorityFile;
    config.testResolveOverrides = settings.testResolveOverrides;
    return config;
}

Task<std::string> routeInterface(VerificationSettings settings) {
    std::vector<std::string> arguments{"-n", "get", settings.routeTarget};
    auto run = co_await process::runCapture(settings.routeTool, std::move(arguments), settings.routeDeadline,
                                            settings.routeOutputCap);
    // A tool cut off at its deadline or its cap has told nothing reliable.
    if (run.overflowed || run.signaled) co_return std::string("unknown");
    co_return interfaceFromRouteOutput(toString(run.output));
}

Task<std::string> publicIP(VerificationSettings settings) {
    auto config = sessionConfig(settings, settings.exitAddressIdle, settings.exitAddressTotal);
    config.maxResponseBytes = settings.exitAddressMaxBytes;
    auto transfer = std::make_shared<Transfer>(
        Transfer{http::Session(std::move(config), nullptr), http::Request{.url = settings.tracePage}, {}});
    const auto response = co_await perform(std::move(transfer));
    if (response.status != 200) throw rejected("IP_CHECK_FAILED");
    auto address = addressFromTraceBody(toString(response.body));
    if (!address) throw rejected("IP_CHECK_FAILED");
    co_return *address;
}

Task<RedirectAnswer> renewalRequest(VerificationSettings settings, std::string url) {
    auto transfer = std::make_shared<Transfer>(
        Transfer{http::Session(sessionConfig(settings, settings.renewalIdle, settings.renewalTotal),
                               std::make_shared<NoRedirectDelegate>()),
                 http::Request{.url = std::move(url)},
                 {}});
    const auto response = co_await perform(std::move(transfer));
    co_return RedirectAnswer{response.status, response.headers.value("Location")};
}

}  // namespace

std::string interfaceFromRouteOutput(std::string_view output) {
    if (!unicode::isValidUtf8(output)) return "unknown";
    for (auto line : linesOf(output)) {
        if (line.find("interface:") == std::string_view::npos) continue;
        std::string_view last;
        std::string_view rest = line;
        while (!rest.empty()) {
            auto end = rest.find(':');
            auto piece = rest.substr(0, end);
            if (!piece.empty()) last = piece;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return unicode::trimWhiteSpace(last);
    }
    return "unknown";
}

std::optional<std::string> addressFromTraceBody(std::string_view body) {
    const std::string text = unicode::decodeUtf8Lossy(body);
    for (auto line : linesOf(text)) {
        if (!line.starts_with("ip=")) continue;
        if (line.size() == 3) return std::nullopt;
        return std::string(line.substr(3));
    }
    return std::nullopt;
}

std::optional<std::string> renewalTarget(std::string_view address) {
    auto parts = url::parse(address);
    if (!parts || !parts->query) return std::nullopt;
    std::string_view query = *parts->query;
    while (true) {
        auto end = query.find('&');
        auto item = query.substr(0, end);
        auto equals = item.find('=');
        auto name = url::percentDecode(item.substr(0, equals));
        if (name && *name == "target") {
            if (equals == std::string_view::npos) return std::nullopt;
            return url::percentDecode(item.substr(equals + 1));
        }
        if (end == std::string_view::npos) return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

std::optional<VeloraNode> firstAnyTLSNode(const std::vector<VeloraNode>& nodes) {
    for (const auto& node : nodes) {
        if (node.protocolName == "AnyTLS") return node;
    }
    return std::nullopt;
}

bool listsOnlyTunnelDNS(const std::optional<std::vector<netconfig::IPAddress>>& servers) {
    return servers && servers->size() == 1 && servers->front() == netconfig::IPAddress::parse(tunnelDNSAddress);
}

bool tunnelDNSInEffect(const std::filesystem::path& systemRoot) {
    namespace RouteTable = netconfig::RouteTable;
    try {
        const auto link = RouteTable::linkHolding(*netconfig::IPAddress::parse(tunnelLinkAddress));
        if (!link) return false;
        auto resolved = netconfig::ResolvedLinks::connect(systemRoot);
        if (resolved && !listsOnlyTunnelDNS(resolved->dns(*link))) return false;
        // Programs that read resolv.conf ask its servers directly, and any program may ask one that
        // resolved holds: each must be reached through the tunnel. Servers that cannot be read are
        // unknown, which is not in effect.
        for (const auto& server : netconfig::NameServers::routable(systemRoot, resolved ? &*resolved : nullptr))
            if (RouteTable::outputLink(server) != link) return false;
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

Task<Bytes> offlineFetch() {
    throw http::TransportError(http::URLErrorCode::notConnectedToInternet, "");
    co_return Bytes{};
}

void clearVerificationAccount(const CredentialStore& store) {
    try {
        store.remove();
    } catch (...) {
    }
}

Probes liveProbes(const VerificationSettings& settings) {
    Probes probes;
    probes.routeInterface = [settings] { return routeInterface(settings); };
    probes.publicIP = [settings] { return publicIP(settings); };
    probes.tunnelDNSPresent = [root = settings.systemRoot] { return tunnelDNSInEffect(root); };
    probes.systemProxies = [] { return desktopproxy::EffectiveProxies::read().value_or(plist::PlistDict{}); };
    probes.tunnelRoutesActive = [settings] {
        TunnelRouteCheck::Settings check;
        check.tool = settings.routeTool;
        check.publicIPv4 = settings.routeTarget;
        return TunnelRouteCheck::isActive(check);
    };
    probes.runProgram = [](std::filesystem::path path, std::vector<std::string> arguments,
                           std::chrono::milliseconds deadline) {
        return VPNController::run(std::move(path), std::move(arguments), deadline);
    };
    probes.renewalRequest = [settings](std::string url) { return renewalRequest(settings, std::move(url)); };
    return probes;
}

}  // namespace velora::ServiceVerification

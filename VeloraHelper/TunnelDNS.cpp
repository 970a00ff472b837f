#include "VeloraHelper/TunnelDNS.h"

#include <system_error>

#include "platform/sysconfig/ResolvConf.h"
#include "platform/sysconfig/ResolvedLinks.h"
#include "platform/sysconfig/RouteTable.h"

namespace velora {
namespace {

using sysconfig::IPAddress;
namespace RouteTable = sysconfig::RouteTable;

IPAddress address(const char* text) {
    return *IPAddress::parse(text);
}

// The core's device once it holds the tunnel's address and is up.
std::optional<int> tunnelLink() {
    try {
        auto link = RouteTable::linkHolding(address(TunnelDNS::tunnelAddress));
        if (link && RouteTable::linkIsUp(*link)) return link;
    } catch (const std::system_error&) {
    }
    return std::nullopt;
}

}  // namespace

TunnelDNS::TunnelDNS(std::filesystem::path systemRoot) : root_(std::move(systemRoot)) {}

bool TunnelDNS::linkReady() const {
    return tunnelLink().has_value();
}

void TunnelDNS::install() {
    remove();
    const auto link = tunnelLink();
    if (!link) throw Failure();
    std::vector<IPAddress> servers;
    try {
        servers = sysconfig::ResolvConf::routableNameServers(root_);
    } catch (const std::system_error&) {
        throw Failure();  // the servers programs ask are unknown: none of them may be left outside
    }
    Published published{*link, false, {}};
    try {
        if (auto resolved = sysconfig::ResolvedLinks::connect(root_)) {
            published.resolved = true;
            if (!resolved->setDNS(*link, {address(serverAddress)}) || !resolved->setDomains(*link, {{".", true}}) ||
                !resolved->setDefaultRoute(*link, true))
                throw Failure();
        }
        // Programs that read resolv.conf ask its servers directly, past resolved when the file is
        // not on resolved's stub.
        installRoutes(servers, published);
    } catch (...) {
        undo(published);
        throw Failure();
    }
    published_ = std::move(published);
}

void TunnelDNS::installRoutes(const std::vector<IPAddress>& servers, Published& published) const {
    for (const auto& server : servers) {
        if (RouteTable::outputLink(server) == published.link) continue;  // through the tunnel already
        if (!RouteTable::addHostRoute(server, published.link)) throw Failure();
        published.routes.push_back(server);
    }
}

void TunnelDNS::undo(const Published& published) const noexcept {
    if (published.resolved) {
        if (auto resolved = sysconfig::ResolvedLinks::connect(root_)) (void)resolved->revert(published.link);
    }
    for (const auto& server : published.routes) (void)RouteTable::removeHostRoute(server, published.link);
}

void TunnelDNS::remove() noexcept {
    if (!published_) return;
    undo(*published_);
    published_.reset();
}

}  // namespace velora

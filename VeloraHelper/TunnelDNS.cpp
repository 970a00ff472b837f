#include "VeloraHelper/TunnelDNS.h"

#include <system_error>

#include "platform/netconfig/NameServers.h"
#include "platform/netconfig/ResolvedLinks.h"
#include "platform/netconfig/RouteTable.h"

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

TunnelDNS::TunnelDNS(std::filesystem::path systemRoot, SerialQueue* queue)
    : root_(std::move(systemRoot)), queue_(queue) {}

bool TunnelDNS::linkReady() const {
    return tunnelLink().has_value();
}

std::vector<IPAddress> TunnelDNS::nameServers(bool resolved) const {
    std::optional<sysconfig::ResolvedLinks> links;
    if (resolved && !(links = sysconfig::ResolvedLinks::connect(root_)))
        throw std::system_error(std::make_error_code(std::errc::host_unreachable), "resolved");
    return sysconfig::NameServers::routable(root_, links ? &*links : nullptr);
}

void TunnelDNS::install() {
    remove();
    const auto link = tunnelLink();
    if (!link) throw Failure();
    Published published{*link, false, {}, nullptr, {}};
    std::optional<sysconfig::ResolvedLinks> resolved;
    std::vector<IPAddress> servers;
    try {
        // Watched before the servers are read, so no change after the reading goes unseen.
        if (queue_) published.watch = std::make_unique<sysconfig::NameServerWatch>(root_);
        resolved = sysconfig::ResolvedLinks::connect(root_);
        // Programs that read resolv.conf ask its servers directly, past resolved when the file is
        // not on resolved's stub; and any program may ask a server resolved holds. When they are
        // unknown, none of them may be left outside.
        servers = sysconfig::NameServers::routable(root_, resolved ? &*resolved : nullptr);
    } catch (const std::system_error&) {
        throw Failure();
    }
    try {
        if (resolved) {
            published.resolved = true;
            if (!resolved->setDNS(*link, {address(serverAddress)}) || !resolved->setDomains(*link, {{".", true}}) ||
                !resolved->setDefaultRoute(*link, true))
                throw Failure();
        }
        if (!routeServers(servers, published)) throw Failure();
    } catch (...) {
        undo(published);
        throw Failure();
    }
    published_ = std::move(published);
    if (published_->watch)
        published_->changes = queue_->readableSource(published_->watch->descriptor(), [this] { serversChanged(); });
}

bool TunnelDNS::routeServers(const std::vector<IPAddress>& servers, Published& published) {
    bool all = true;
    for (const auto& server : servers) {
        if (RouteTable::outputLink(server) == published.link) continue;  // through the tunnel already
        if (RouteTable::addHostRoute(server, published.link))
            published.routes.push_back(server);
        else
            all = false;
    }
    return all;
}

void TunnelDNS::serversChanged() {
    if (!published_ || !published_->watch->consume()) return;
    try {
        // A server that cannot be routed, say one with a route of someone else's, stays as it is;
        // so do all while resolv.conf cannot be read: the next change is seen all the same.
        (void)routeServers(nameServers(published_->resolved), *published_);
    } catch (const std::system_error&) {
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
    published_->changes.cancel();
    undo(*published_);
    published_.reset();
}

}  // namespace velora

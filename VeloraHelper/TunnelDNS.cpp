#include "VeloraHelper/TunnelDNS.h"

#include <net/if.h>

#include <chrono>
#include <string>
#include <system_error>

#include "platform/netconfig/NameServers.h"
#include "platform/netconfig/RouteTable.h"

namespace velora {
namespace {

using netconfig::IPAddress;
using netconfig::ResolvedLinks;
namespace RouteTable = netconfig::RouteTable;

// A reading of the servers that failed (resolved busy, resolv.conf being replaced) is made again
// this often, a few times, so that the last change before a quiet spell is never left unread.
constexpr auto readingAgainAfter = std::chrono::milliseconds(500);
constexpr int readingAttempts = 10;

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

std::string linkName(int link) {
    char name[IF_NAMESIZE] = {};
    if (link > 0 && ::if_indextoname(static_cast<unsigned>(link), name)) return name;
    return "#" + std::to_string(link);
}

}  // namespace

TunnelDNS::TunnelDNS(std::filesystem::path systemRoot, SerialQueue* queue, std::shared_ptr<syslog::LogSink> logSink)
    : root_(std::move(systemRoot)), queue_(queue), log_("com.tesmora.mac", "DNS", std::move(logSink)) {}

bool TunnelDNS::linkReady() const {
    return tunnelLink().has_value();
}

const ResolvedLinks* TunnelDNS::bus(const Published& published, std::optional<ResolvedLinks>& own) const {
    if (published.watch && published.watch->bus()) return published.watch->bus();
    own = ResolvedLinks::connectToBus(root_);
    return own ? &*own : nullptr;
}

bool TunnelDNS::setLink(const ResolvedLinks& resolved, int link) const {
    if (!resolved.setDNS(link, {address(serverAddress)}) || !resolved.setDomains(link, {{".", true}}) ||
        !resolved.setDefaultRoute(link, true))
        return false;
    // resolved asks every link that carries "~." and takes the first answer: names asked there
    // leave outside the tunnel, which only that link's own configuration can change.
    if (const auto domains = resolved.domains()) {
        for (const auto& [other, domain] : *domains) {
            if (other == link || domain.name != "." || !domain.routingOnly) continue;
            log_.error(other == 0 ? std::string("resolved's global settings route every name (~.) to their own "
                                                "servers too: names may be answered outside the tunnel")
                                  : "link " + linkName(other) +
                                        " routes every name (~.) too: resolved asks it beside the tunnel, and names "
                                        "may be answered outside it");
        }
    }
    return true;
}

void TunnelDNS::install() {
    remove();
    const auto link = tunnelLink();
    if (!link) throw Failure();
    Published published{*link, false, {}, nullptr, {}, {}, 0};
    std::optional<ResolvedLinks> own;
    const ResolvedLinks* resolved = nullptr;
    std::vector<IPAddress> servers;
    try {
        // Watched before resolved and the servers are read, so no change after the reading, and
        // no start of resolved, goes unseen.
        if (queue_) published.watch = std::make_unique<netconfig::NameServerWatch>(root_);
        resolved = bus(published, own);
        if (resolved && !resolved->running()) resolved = nullptr;
        // Programs that read resolv.conf ask its servers directly, past resolved when the file is
        // not on resolved's stub; and any program may ask a server resolved holds. When they are
        // unknown, none of them may be left outside.
        servers = netconfig::NameServers::routable(root_, resolved);
    } catch (const std::system_error&) {
        throw Failure();
    }
    try {
        if (resolved) {
            published.resolved = true;
            if (!setLink(*resolved, *link)) throw Failure();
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
    if (!published_) return;
    const auto changes = published_->watch->consume();
    if (!changes) return;
    published_->attemptsLeft = readingAttempts;
    readAgain(changes.resolvedCame);
}

void TunnelDNS::readAgain(bool resolvedCame) {
    auto& published = *published_;
    published.again.cancel();
    const ResolvedLinks* resolved = published.watch->bus();
    if (resolved && !resolved->running()) resolved = nullptr;
    try {
        // resolved started after the install, or again without the tunnel's link: set it there
        // once more. Setting it again over its saved state changes nothing.
        if (resolvedCame && resolved) {
            if (!setLink(*resolved, published.link))
                throw std::system_error(std::make_error_code(std::errc::connection_refused), "resolved");
            published.resolved = true;
        }
        // A server that cannot be routed, say one with a route of someone else's, stays as it is.
        (void)routeServers(netconfig::NameServers::routable(root_, resolved), published);
    } catch (const std::system_error&) {
        // Servers unknown for now: read again shortly, since no announcement may follow.
        if (--published.attemptsLeft > 0)
            published.again = queue_->asyncAfter(readingAgainAfter, [this, resolvedCame] {
                if (published_) readAgain(resolvedCame);
            });
    }
}

void TunnelDNS::undo(const Published& published) const noexcept {
    if (published.resolved) {
        std::optional<ResolvedLinks> own;
        if (const auto* resolved = bus(published, own)) (void)resolved->revert(published.link);
    }
    for (const auto& server : published.routes) (void)RouteTable::removeHostRoute(server, published.link);
}

void TunnelDNS::remove() noexcept {
    if (!published_) return;
    published_->changes.cancel();
    published_->again.cancel();
    undo(*published_);
    published_.reset();
}

}  // namespace velora

#include "VeloraHelper/TunnelDNS.h"

#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "platform/netconfig/NameServers.h"
#include "platform/netconfig/ResolvedFile.h"
#include "platform/netconfig/RouteTable.h"

namespace velora {
namespace {

using netconfig::IPAddress;
using netconfig::ResolvedLinks;
namespace RouteTable = netconfig::RouteTable;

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

TunnelDNS::TunnelDNS(std::filesystem::path systemRoot, SerialQueue* queue, std::shared_ptr<syslog::LogSink> logSink,
                     Timing timing)
    : root_(std::move(systemRoot)),
      queue_(queue),
      log_("com.tesmora.mac", "DNS", std::move(logSink)),
      timing_(timing) {}

void TunnelDNS::keepConnected() {
    if (!queue_) return;
    keep_ = true;
    if (!watch_) {
        try {
            watch_ = std::make_unique<netconfig::NameServerWatch>(root_, timing_.watch);
        } catch (const std::system_error&) {
            log_.error("the name servers cannot be watched: each start connects to the system bus itself");
            return;
        }
    }
    reconnectIn_ = timing_.firstRetry;
    if (!changes_.isActive() && !watchAgain_.isActive()) watchChanges();
    if (!watch_->bus() && !published_) connectKept();
}

bool TunnelDNS::connected() const {
    return watch_ && watch_->bus();
}

void TunnelDNS::connectKept() {
    reconnect_.cancel();
    auto made = netconfig::NameServerWatch::Bus::unanswered;
    try {
        made = watch_->connectBus(std::chrono::steady_clock::now() + timing_.exchangeBound);
    } catch (const std::system_error&) {
        // The socket's path cannot be looked at, or the watch has no room for the connection: as a
        // bus that did not answer, tried again later.
    }
    switch (made) {
        case netconfig::NameServerWatch::Bus::connected:
            if (busUnansweredLogged_) log_.error("the system bus answers again");
            busUnansweredLogged_ = false;
            reconnectIn_ = timing_.firstRetry;
            return;
        case netconfig::NameServerWatch::Bus::absent:
            return;  // the watch tells when its socket is made
        case netconfig::NameServerWatch::Bus::unanswered:
            break;
    }
    if (!busUnansweredLogged_) log_.error("the system bus does not answer; trying again");
    busUnansweredLogged_ = true;
    connectLater();
}

void TunnelDNS::connectLater() {
    // This may run inside the timer's own action: its handle is kept until the next attempt.
    reconnectRetired_ = std::move(reconnect_);
    reconnect_ = queue_->asyncAfter(reconnectIn_, [this] {
        if (watch_ && !watch_->bus() && !published_) connectKept();
    });
    reconnectIn_ = std::min(reconnectIn_ * 2, timing_.longestRetry);
}

bool TunnelDNS::linkReady() const {
    return tunnelLink().has_value();
}

ResolvedLinks::Result<void> TunnelDNS::setLink(const ResolvedLinks& resolved, int link, Deadline deadline) const {
    if (auto set = resolved.setDNS(link, {address(serverAddress)}, deadline); !set) return set;
    if (auto set = resolved.setDomains(link, {{".", true}}, deadline); !set) return set;
    if (auto set = resolved.setDefaultRoute(link, true, deadline); !set) return set;
    // resolved asks every link that carries "~." and takes the first answer: names asked there
    // leave outside the tunnel, which only that link's own configuration can change.
    if (const auto domains = resolved.domains(deadline)) {
        for (const auto& [other, domain] : *domains) {
            if (other == link || domain.name != "." || !domain.routingOnly) continue;
            log_.error(other == 0 ? std::string("resolved's global settings route every name (~.) to their own "
                                                "servers too: names may be answered outside the tunnel")
                                  : "link " + linkName(other) +
                                        " routes every name (~.) too: resolved asks it beside the tunnel, and names "
                                        "may be answered outside it");
        }
    }
    return {};
}

std::vector<IPAddress> TunnelDNS::resolvedFileServers(Published& published) const {
    auto file = netconfig::ResolvedFile::read(root_, published.resolvedUser);
    // Once for each time it is found so: anyone may ask for readings.
    const bool untrusted = file.state == netconfig::ResolvedFile::State::untrusted;
    if (untrusted && !published.fileRefusedLogged)
        log_.error(
            "resolved's own resolv.conf is a link, or someone else could have written it or a folder on the "
            "way to it: the name servers of its files are read over the system bus only");
    published.fileRefusedLogged = untrusted;
    // A folder on the way that others could write leaves both unread: the line above says it.
    const bool linkStateRefused = file.linkStateUntrusted && !file.folderUntrusted;
    if (linkStateRefused && !published.linkStateRefusedLogged)
        log_.error(
            "a link's state that resolved keeps is a link, not a plain file, over 64 KiB or unreadable, or "
            "someone else could have written it or its folder: its name servers are read over the system "
            "bus only");
    published.linkStateRefusedLogged = linkStateRefused;
    return std::move(file.servers);
}

TunnelDNS::Attempt TunnelDNS::bringUp(Published& published, Deadline deadline) const {
    // The files first, before any call on the bus: resolved writes its servers to its own resolv.conf
    // at each change, so they reach the tunnel even when another user crowds the connection and the
    // bus drops resolved's answers. Programs that read /etc/resolv.conf ask its servers directly,
    // past resolved when the file is not on resolved's stub.
    std::vector<IPAddress> servers;
    try {
        servers = netconfig::NameServers::routable(root_, nullptr);
    } catch (const std::system_error& error) {
        // The call, the path and the errno's text: what a user's log must show of such a fault.
        return {false, false, std::string("the name servers cannot be read: ") + error.what()};
    }
    for (const auto& server : resolvedFileServers(published))
        if (netconfig::NameServers::isRoutable(server)) servers.push_back(server);
    // A server that cannot be routed, say one with a route of someone else's, fails an install.
    if (!routeServers(servers, published)) return {false, false, "a name server cannot be routed through the tunnel"};
    auto& watch = *watch_;
    // While others' messages crowd the connection, the bus drops the answers to its calls as well: a
    // call would only wait out its bound, with the queue's other work (a stop) behind it. The file
    // told the servers, and the link stays set at the resolved that has it; the servers only the bus
    // tells (fallback ones) are read once the crowding is over.
    if (watch.crowded() && watch.bus() && !published.linkOwner.empty() && watch.bus()->owner() == published.linkOwner)
        return {true, false, {}};
    if (!watch.bus()) {
        switch (watch.connectBus(deadline)) {
            case netconfig::NameServerWatch::Bus::unanswered:
                return {false, true, "the system bus does not answer"};
            case netconfig::NameServerWatch::Bus::connected:
                // A new connection knows nothing of what was set before it.
                published.linkOwner.clear();
                break;
            case netconfig::NameServerWatch::Bus::absent:
                break;  // no bus, so no resolved: the routes alone serve
        }
    }
    const ResolvedLinks* resolved = watch.bus();
    if (resolved) {
        const auto running = resolved->running(deadline);
        if (!running) return {false, true, "the system bus does not answer"};
        if (!*running) {
            resolved = nullptr;  // the bus says so: resolved is not there now
            published.linkOwner.clear();
        }
    }
    // Any program may ask a server resolved holds, also one its file leaves out (a fallback one).
    // When they are unknown, none of them may be left outside.
    try {
        servers = netconfig::NameServers::routable(root_, resolved, deadline);
    } catch (const std::system_error& error) {
        const bool unanswered = error.code() == std::errc::timed_out;
        return {false, unanswered,
                unanswered ? "resolved does not answer with its name servers"
                           : std::string("the name servers cannot be read: ") + error.what()};
    }
    // The link is set at each resolved that takes the name: one that starts again, with or without
    // its saved state, gets it again; the notice that it came is used up only once that is done.
    if (resolved && resolved->owner() != published.linkOwner) {
        const std::string owner = resolved->owner();
        published.linkTried = true;
        if (const auto set = setLink(*resolved, published.link, deadline); !set)
            return {false, set.error() == ResolvedLinks::CallError::noAnswer,
                    set.error() == ResolvedLinks::CallError::noAnswer ? "resolved does not answer"
                                                                      : "resolved refuses the tunnel's link"};
        published.linkOwner = owner;
    }
    if (!routeServers(servers, published)) return {false, false, "a name server cannot be routed through the tunnel"};
    return {true, false, {}};
}

void TunnelDNS::install() {
    remove();
    const auto link = tunnelLink();
    if (!link) throw Failure();
    const auto deadline = std::chrono::steady_clock::now() + timing_.installBound;
    Published published;
    published.link = *link;
    published.retryIn = timing_.firstRetry;
    published.resolvedUser = netconfig::ResolvedFile::resolvedUser(root_);
    // Watched before resolved and the servers are read, so no change after the reading, and no
    // start of resolved or of the bus, goes unseen. The kept connection serves when there is one.
    if (!watch_) {
        try {
            watch_ = std::make_unique<netconfig::NameServerWatch>(root_, timing_.watch);
        } catch (const std::system_error&) {
            throw Failure();
        }
    }
    // Each attempt within a bound of its own: an answer the bus dropped costs that attempt, not the
    // start. The bound doubles, so a resolved that is merely slow on a loaded machine gets its time.
    for (auto retryIn = timing_.firstRetry, bound = timing_.exchangeBound;;) {
        const auto attempt = bringUp(published, std::min(deadline, std::chrono::steady_clock::now() + bound));
        if (attempt.done) break;
        bound = std::min(bound * 2, timing_.installBound);
        const auto left = deadline - std::chrono::steady_clock::now();
        if (!attempt.worthRetrying || left <= std::chrono::milliseconds(0)) {
            log_.error("the tunnel's DNS cannot be set: " + attempt.missing);
            // Said now: the kept connection's next attempts do not say it again.
            if (!watch_->bus()) busUnansweredLogged_ = true;
            undo(published);
            endInstall();
            throw Failure();
        }
        // Waits for a change (the bus's socket made, resolved taking its name) or the next attempt.
        pollfd changed{watch_->descriptor(), POLLIN, 0};
        const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), retryIn);
        if (::poll(&changed, 1, static_cast<int>(wait.count())) == 1) (void)watch_->consume();
        retryIn = std::min(retryIn * 2, timing_.longestRetry);
    }
    published_ = std::move(published);
    if (!queue_) return;
    reconnect_.cancel();
    if (watch_->crowded()) crowdingBegan(*published_);
    if (!changes_.isActive() && !watchAgain_.isActive()) watchChanges();
}

void TunnelDNS::watchChanges() {
    changes_ = queue_->readableSource(watch_->descriptor(), [this] { serversChanged(); });
}

bool TunnelDNS::Episodes::begin() {
    if (lasting) return false;
    lasting = true;
    saidLasting = ++came == 1;
    return saidLasting;
}

bool TunnelDNS::Episodes::end() {
    if (!lasting) return false;
    lasting = false;
    return std::exchange(saidLasting, false);
}

void TunnelDNS::crowdingBegan(Published& published) const {
    if (!published.crowded.begin()) return;
    log_.error(
        "others' messages crowd the connection to the system bus: the bus may drop resolved's "
        "announcements and answers, so its name servers are taken from its own files each second "
        "while this lasts (said once a TUN session; later times are counted at its end)");
}

void TunnelDNS::endInstall() noexcept {
    if (!keep_) {
        changes_.cancel();
        watchAgain_.cancel();
        watch_.reset();
        return;
    }
    // The kept connection, when it was lost meanwhile, is made again after the answer.
    try {
        if (watch_ && !watch_->bus() && !reconnect_.isActive()) connectLater();
    } catch (const std::exception&) {
        // The next change the watch tells of tries again.
    }
}

bool TunnelDNS::routeServers(const std::vector<IPAddress>& servers, Published& published) {
    bool all = true;
    for (const auto& server : servers) {
        if (RouteTable::outputLink(server) == published.link) continue;  // through the tunnel already
        if (std::find(published.routes.begin(), published.routes.end(), server) != published.routes.end()) continue;
        if (RouteTable::addHostRoute(server, published.link))
            published.routes.push_back(server);
        else
            all = false;
    }
    return all;
}

void TunnelDNS::serversChanged() {
    if (!watch_) return;
    const auto changes = watch_->consume();
    if (published_) {
        // Logged for a session only: while nothing is installed, another user could write the log
        // as often as it likes.
        if (changes.uncertain) crowdingBegan(*published_);
        if (changes.settled && published_->crowded.end())
            log_.error("the connection to the system bus is no longer crowded");
        if (changes) refresh();
    } else if (keep_ && !watch_->bus() && !reconnect_.isActive()) {
        // The connection ended, or the bus's socket was made: what others sent it is gone with it.
        connectKept();
    }
    // Others' messages alone: the watch rests a while, so a flood of them costs a wake per batch.
    const auto rest = watch_->restAfterLook();
    if (rest <= std::chrono::milliseconds(0)) return;
    changes_.cancel();
    watchAgain_ = queue_->asyncAfter(rest, [this] {
        if (watch_) watchChanges();
    });
}

void TunnelDNS::refresh() {
    auto& published = *published_;
    published.again.cancel();
    // This may run inside the retry timer's own action: its handle is kept until the next attempt,
    // so the timer is not released while it runs.
    published.retired = std::move(published.again);
    const auto attempt = bringUp(published, std::chrono::steady_clock::now() + timing_.exchangeBound);
    // The core took its device down, before or while this ran, as it does when it ends, and its stop
    // follows: what could not be routed through a device that is gone is no failure.
    if (!attempt.done && !RouteTable::linkIsUp(published.link)) return;
    if (attempt.done) {
        if (published.incomplete.end()) log_.error("the tunnel's DNS is complete again");
        published.retryIn = timing_.firstRetry;
        return;
    }
    // No announcement may follow, and a refusal may pass: try again, backing off, for as long as the
    // connection lasts. Another user who fills the bus's queue for the helper can make the bus drop
    // an answer as often as they like: said once a session.
    if (published.incomplete.begin())
        log_.error("the tunnel's DNS is not complete: " + attempt.missing + "; trying again");
    published.again = queue_->asyncAfter(published.retryIn, [this] {
        if (published_) refresh();
    });
    published.retryIn = std::min(published.retryIn * 2, timing_.longestRetry);
}

void TunnelDNS::undo(Published& published) const noexcept {
    if (published.linkTried && watch_ && watch_->bus())
        (void)watch_->bus()->revert(
            published.link, std::chrono::steady_clock::now() + std::min(timing_.exchangeBound, timing_.revertBound));
    for (const auto& server : published.routes) (void)RouteTable::removeHostRoute(server, published.link);
}

void TunnelDNS::remove() noexcept {
    if (!published_) return;
    published_->again.cancel();
    try {
        if (const int more = published_->crowded.unsaid(); more > 0)
            log_.error("others' messages crowded the connection to the system bus " + std::to_string(more) +
                       " more times during this TUN session");
        if (const int more = published_->incomplete.unsaid(); more > 0)
            log_.error("the tunnel's DNS was not complete " + std::to_string(more) +
                       " more times during this TUN session");
    } catch (const std::exception&) {
        // Without memory for the line: the count goes unsaid.
    }
    undo(*published_);
    published_.reset();
    endInstall();
}

}  // namespace velora

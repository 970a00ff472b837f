#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netconfig/IPAddress.h"

namespace velora::netconfig {

// The per-link DNS settings of systemd-resolved, over the system bus whose socket lies below the
// system root (never from the environment). Every call waits at most a few seconds for its answer.
// A connection holds its socket and nothing else once it is gone: GLib's sources and wake-up
// descriptor of its own context end with it, however long the process runs.
class ResolvedLinks {
public:
    // A routing domain: "." with `routingOnly` sends every name to the link's servers.
    struct Domain {
        std::string name;
        bool routingOnly = false;
    };
    // A domain as resolved holds it: the link it belongs to (0 for resolved's own global ones).
    struct LinkDomain {
        int link = 0;
        Domain domain;
    };
    // What an announcement on the bus means.
    enum class Announcement {
        serversChanged,  // resolved announced a change of its servers
        resolvedCame,    // resolved started, or started again, and holds what it restored or was given
    };

    // None when there is no system bus or resolved is not running on it.
    static std::optional<ResolvedLinks> connect(const std::filesystem::path& systemRoot);
    // None only when there is no system bus: resolved may start later.
    static std::optional<ResolvedLinks> connectToBus(const std::filesystem::path& systemRoot);

    ResolvedLinks(ResolvedLinks&&) noexcept;
    ResolvedLinks& operator=(ResolvedLinks&&) noexcept;
    ~ResolvedLinks();

    // Whether resolved holds its name on the bus now.
    bool running() const;
    // Each false when resolved refuses or does not answer in time.
    bool setDNS(int link, const std::vector<IPAddress>& servers) const;
    bool setDomains(int link, const std::vector<Domain>& domains) const;
    bool setDefaultRoute(int link, bool enabled) const;
    // Back to what the link's own network configuration says.
    bool revert(int link) const;
    // The link's servers; none when resolved does not know the link or does not answer.
    std::optional<std::vector<IPAddress>> dns(int link) const;
    // Every server resolved may ask: each link's, the global ones and the fallback ones; none when
    // resolved does not answer.
    std::optional<std::vector<IPAddress>> servers() const;
    // Every link's domains and the global ones; none when resolved does not answer.
    std::optional<std::vector<LinkDomain>> domains() const;
    // Calls `announced` from a thread of the bus connection's own, for as long as this object
    // lives: for each change of the servers that resolved itself announces, and each time resolved
    // takes its name on the bus. Announcements that claim to be resolved's but come from any other
    // sender cost a comparison and are dropped. False when the bus refuses to pass them on.
    bool watch(std::function<void(Announcement)> announced) const;

private:
    struct Bus;

    explicit ResolvedLinks(std::unique_ptr<Bus> bus);

    std::unique_ptr<Bus> bus_;
};

}  // namespace velora::netconfig

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netconfig/IPAddress.h"

using GDBusConnection = struct _GDBusConnection;

namespace velora::sysconfig {

// The per-link DNS settings of systemd-resolved, over the system bus whose socket lies below the
// system root (never from the environment). Every call waits at most a few seconds for its answer.
class ResolvedLinks {
public:
    // A routing domain: "." with `routingOnly` sends every name to the link's servers.
    struct Domain {
        std::string name;
        bool routingOnly = false;
    };

    // None when there is no system bus or resolved is not running on it.
    static std::optional<ResolvedLinks> connect(const std::filesystem::path& systemRoot);

    ResolvedLinks(ResolvedLinks&&) noexcept = default;
    ResolvedLinks& operator=(ResolvedLinks&&) noexcept = default;
    ~ResolvedLinks();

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
    // Calls `changed` each time resolved announces a change of its servers, from a thread of the
    // bus connection's own, for as long as this object lives. False when the bus refuses to pass the
    // announcements on.
    bool watchServers(std::function<void()> changed) const;

private:
    struct Release {
        void operator()(GDBusConnection* connection) const;
    };

    explicit ResolvedLinks(GDBusConnection* connection) : connection_(connection) {}

    std::unique_ptr<GDBusConnection, Release> connection_;
};

}  // namespace velora::sysconfig

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netconfig/IPAddress.h"
#include "platform/netconfig/SystemBus.h"

namespace velora::netconfig {

// The per-link DNS settings of systemd-resolved, over the system bus whose socket lies below the
// system root (never from the environment). Every call waits at most until its deadline, and tells
// an answer apart from none: "resolved has no owner" is the bus's word, never a call that failed.
// Runs on its caller's thread; the announcements it watches for come in while it is called or
// processed, in the order the bus sent them.
class ResolvedLinks {
public:
    using Deadline = SystemBus::Deadline;
    using CallError = SystemBus::CallError;
    template <class T>
    using Result = Outcome<T, CallError>;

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
        serversChanged,  // resolved announced a change of its servers, or left the bus
        resolvedCame,    // resolved started, or started again, and holds what it restored or was given
    };

    // The usual bound of one exchange with the bus.
    static Deadline within(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        return std::chrono::steady_clock::now() + bound;
    }

    static Outcome<ResolvedLinks, SystemBus::Failure> connectToBus(const std::filesystem::path& systemRoot,
                                                                   Deadline deadline = within());
    // None when there is no system bus, resolved is not running on it, or either does not answer.
    static std::optional<ResolvedLinks> connect(const std::filesystem::path& systemRoot);

    ResolvedLinks(ResolvedLinks&&) noexcept;
    ResolvedLinks& operator=(ResolvedLinks&&) noexcept;
    ~ResolvedLinks();

    // Whether resolved holds its name on the bus now, as the bus says.
    Result<bool> running(Deadline deadline = within()) const;
    Result<void> setDNS(int link, const std::vector<IPAddress>& servers, Deadline deadline = within()) const;
    Result<void> setDomains(int link, const std::vector<Domain>& domains, Deadline deadline = within()) const;
    Result<void> setDefaultRoute(int link, bool enabled, Deadline deadline = within()) const;
    // Back to what the link's own network configuration says.
    Result<void> revert(int link, Deadline deadline = within()) const;
    // The link's servers; none when resolved does not know the link or does not answer.
    std::optional<std::vector<IPAddress>> dns(int link, Deadline deadline = within()) const;
    // Every server resolved may ask: each link's, the global ones and the fallback ones.
    Result<std::vector<IPAddress>> servers(Deadline deadline = within()) const;
    // Every link's domains and the global ones.
    Result<std::vector<LinkDomain>> domains(Deadline deadline = within()) const;

    // From now on calls `announced` for each change of the servers that resolved itself announces,
    // each time resolved takes its name on the bus, and each time it leaves. A signal from anyone
    // else is dropped on its header, its body never read. Asks the bus to pass the announcements
    // on, and who holds resolved's name.
    Result<void> watch(std::function<void(Announcement)> announced, Deadline deadline = within()) const;
    // Who holds resolved's name, as the bus told it last: a unique name such as ":1.5", empty while
    // nobody does or before anyone asked. A resolved that starts again gets a new one.
    const std::string& owner() const;
    bool open() const;
    // The connection's descriptor, readable when messages came.
    int descriptor() const;
    // Bytes that have come and are not taken in yet.
    std::size_t waiting() const;
    // How many messages were read whole, since the connection was made: answers, the bus's
    // signals and resolved's; nobody else's.
    std::size_t admitted() const;
    // Takes in what came, at most `limit` messages, and tells how many in `handled`; false once the
    // connection ended.
    bool process(int limit, int* handled) const;

private:
    struct State;

    explicit ResolvedLinks(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace velora::netconfig

#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/netconfig/IPAddress.h"
#include "platform/netconfig/NameServerWatch.h"
#include "platform/netconfig/ResolvedLinks.h"
#include "platform/syslog/Logger.h"
#include "runtime/QueueSource.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace velora {

// Makes the system's name resolution use the DNS address inside the tunnel while a TUN-mode core
// runs. With systemd-resolved on the system bus the tunnel's link gets that server and the "~."
// routing domain, so every name resolved handles goes there; and each name server reached outside
// the tunnel gets a route through the tunnel, where the core answers it: those of /etc/resolv.conf
// (a resolver on the local network, which programs ask directly when the file is not on resolved's
// stub) and those resolved holds for the other links, globally and as fallbacks (which a program may
// ask directly too). A resolv.conf that cannot be read fails the install: the servers programs ask
// would be unknown. Nothing of the other links' settings and /etc/resolv.conf itself is ever written.
// Both kinds of setting belong to the tunnel's device and end with it, also when the helper dies
// without removing them. Runs on the core manager's queue.
//
// Given that queue, an install also watches resolv.conf and resolved while it lasts: servers that a
// network change brings are routed through the tunnel as soon as they appear, and when resolved
// starts after the install, or starts again without the tunnel's link, the link is set there again
// and the servers it holds are routed. Routes of servers that went stay until the removal.
//
// What resolved cannot be told from here stays on the local network: another link that carries the
// "~." routing domain too is asked every name in parallel (its answer may win), which is logged.
class TunnelDNS {
public:
    class Failure : public std::exception {
    public:
        enum class Case { unavailable };
        Case value = Case::unavailable;
        const char* what() const noexcept override { return "tunnel DNS unavailable"; }
    };

    // The core's own address on the tunnel, which names its device, and the DNS address behind it:
    // the addresses the configuration policy requires of the tunnel inbound.
    static constexpr const char* tunnelAddress = "172.29.239.1";
    static constexpr const char* serverAddress = "172.29.239.2";

    explicit TunnelDNS(std::filesystem::path systemRoot, SerialQueue* queue = nullptr,
                       std::shared_ptr<syslog::LogSink> logSink = syslog::systemLog());

    // Whether the core has brought up its tunnel device.
    bool linkReady() const;
    // Replaces what an earlier install set. Throws Failure, with nothing left set, when there is no
    // tunnel device or its settings cannot be made.
    void install();
    // Never fails; the settings end with the device in any case.
    void remove() noexcept;

    bool published() const { return published_.has_value(); }

private:
    struct Published {
        int link = 0;
        bool resolved = false;
        std::vector<netconfig::IPAddress> routes;  // the name servers routed through the tunnel
        std::unique_ptr<netconfig::NameServerWatch> watch;
        QueueSource changes;  // after the watch, so it ends first
        ScopedTimer again;    // another reading after one that failed
        int attemptsLeft = 0;
    };

    // The watch's connection to the bus, or one of its own (in `own`) without a watch; none when
    // there is no bus.
    const netconfig::ResolvedLinks* bus(const Published& published, std::optional<netconfig::ResolvedLinks>& own) const;
    // Sends every name to the tunnel's server at resolved; false when resolved refuses.
    bool setLink(const netconfig::ResolvedLinks& resolved, int link) const;
    // False when a server outside the tunnel could not be routed through it.
    static bool routeServers(const std::vector<netconfig::IPAddress>& servers, Published& published);
    void serversChanged();
    void readAgain(bool resolvedCame);
    void undo(const Published& published) const noexcept;

    std::filesystem::path root_;
    SerialQueue* queue_;
    syslog::Logger log_;
    std::optional<Published> published_;
};

}  // namespace velora

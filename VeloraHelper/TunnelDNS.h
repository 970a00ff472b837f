#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraHelper/HelperTimings.h"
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
// A bus or a resolved that does not answer is never taken for a machine without resolved: the install
// tries again within its bound and fails when the tunnel's link is not set by then. Given that queue,
// the connection to the bus is one, kept from the helper's start (`keepConnected`) for as long as the
// helper runs, and every install is served on it: a start needs no new connection, which another
// user can keep from authenticating by holding the bus's slots for incomplete ones. What others send
// it is read and passed over while nothing is installed too, so nothing grows meanwhile. An install
// also watches resolv.conf, the bus and resolved while it lasts: servers that a network change brings
// are routed through the tunnel as soon as they appear, and when resolved starts after the install,
// or starts again, the link is set there again and the servers it holds are routed. A connection to
// the bus that ends or does not answer is made again, each time within one exchange's bound, backing
// off, and logged until it answers. Routes of servers that went stay until the removal. What another
// user can bring about again and again during an install (others' messages crowding the connection,
// resolved's answers the bus drops) is logged the first time and counted after, the count said at
// the removal: the log grows by a few lines a session however long it lasts.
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

    using Timing = TunnelDNSTiming;

    // The core's own address on the tunnel, which names its device, and the DNS address behind it:
    // the addresses the configuration policy requires of the tunnel inbound.
    static constexpr const char* tunnelAddress = "172.29.239.1";
    static constexpr const char* serverAddress = "172.29.239.2";

    explicit TunnelDNS(std::filesystem::path systemRoot, SerialQueue* queue = nullptr,
                       std::shared_ptr<syslog::LogSink> logSink = syslog::systemLog(), Timing timing = {});

    // From the helper's start, on the queue: connects to the system bus and keeps the connection,
    // making it again whenever it ends. Without it each install makes its own. Once it is kept, the
    // queue's timers act on this: the queue stops before this goes, or this goes on the queue.
    void keepConnected();
    // Whether the kept connection is there now.
    bool connected() const;
    // Whether the core has brought up its tunnel device.
    bool linkReady() const;
    // Replaces what an earlier install set. Throws Failure, with nothing left set, when there is no
    // tunnel device, or its settings cannot be made within the install's bound.
    void install();
    // Never fails; the settings end with the device in any case.
    void remove() noexcept;

    bool published() const { return published_.has_value(); }

private:
    using Deadline = std::chrono::steady_clock::time_point;
    // A state that comes and goes during a session, which another user may bring about as often as
    // they like: the log says its first coming and that one's end, and counts the others, said once
    // at the session's end, so that what others make the helper log stays bounded however long the
    // session lasts.
    struct Episodes {
        int came = 0;
        bool lasting = false;
        bool saidLasting = false;  // the one lasting now is the one said
        // Whether this coming is to be said.
        bool begin();
        // Whether this end is to be said.
        bool end();
        int unsaid() const { return came > 1 ? came - 1 : 0; }
    };
    struct Published {
        int link = 0;
        std::string linkOwner;  // the resolved whose tunnel link is set (its unique name); empty: none
        bool linkTried = false;
        std::vector<netconfig::IPAddress> routes;  // the name servers routed through the tunnel
        ScopedTimer again;                         // another attempt after one that failed
        ScopedTimer retired;                       // the one before, which may still be running
        std::chrono::milliseconds retryIn{};
        Episodes incomplete;                // attempts that failed, until one succeeds
        Episodes crowded;                   // others' messages crowd the connection
        std::optional<uid_t> resolvedUser;  // who may own resolved's own resolv.conf, beside root
        bool fileRefusedLogged = false;
        bool linkStateRefusedLogged = false;
    };
    // One attempt at making everything the tunnel's DNS needs; none when done, else what is missing.
    struct Attempt {
        bool done = false;
        bool worthRetrying = true;  // false: resolved or the files refused, which waiting cannot change
        std::string missing;
    };

    Attempt bringUp(Published& published, Deadline deadline) const;
    // Those of resolved's own resolv.conf and of its links' state, none of a file not there or not
    // trusted (logged).
    std::vector<netconfig::IPAddress> resolvedFileServers(Published& published) const;
    // Sends every name to the tunnel's server at resolved.
    netconfig::ResolvedLinks::Result<void> setLink(const netconfig::ResolvedLinks& resolved, int link,
                                                   Deadline deadline) const;
    // False when a server outside the tunnel could not be routed through it.
    static bool routeServers(const std::vector<netconfig::IPAddress>& servers, Published& published);
    void watchChanges();
    void serversChanged();
    // One attempt at the kept connection while nothing is installed; another after a backoff when
    // the bus does not answer.
    void connectKept();
    void connectLater();
    void crowdingBegan(Published& published) const;
    // After an install failed or was removed: the watch goes with it, or the kept connection stays.
    void endInstall() noexcept;
    void refresh();
    void undo(Published& published) const noexcept;

    std::filesystem::path root_;
    SerialQueue* queue_;
    syslog::Logger log_;
    Timing timing_;
    std::unique_ptr<netconfig::NameServerWatch> watch_;  // holds the connection to the bus
    QueueSource changes_;                                // after the watch, so it ends first
    ScopedTimer watchAgain_;                             // the end of a rest of the watch (see serversChanged)
    ScopedTimer reconnect_;                              // the kept connection's next attempt
    ScopedTimer reconnectRetired_;                       // the one before, which may still be running
    std::chrono::milliseconds reconnectIn_{};
    bool keep_ = false;  // the connection is kept between installs
    bool busUnansweredLogged_ = false;
    std::optional<Published> published_;
};

}  // namespace velora

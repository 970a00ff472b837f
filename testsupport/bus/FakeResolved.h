#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/bus/PrivateBus.h"

using GMainContext = struct _GMainContext;
using GDBusConnection = struct _GDBusConnection;
using GDBusMethodInvocation = struct _GDBusMethodInvocation;

namespace velora::testing {

// What a bus keeps at most for one connection: the bytes of messages it has read from it and not
// passed on yet, those it holds for it, and one message. A system bus's are 127 MiB, 127 MiB and 32 MiB.
// And how many connections it holds while they authenticate (64 on a system bus): while that many
// wait, it takes no new one until one of them ends.
struct BusLimits {
    long incomingBytes = 127l << 20;
    long outgoingBytes = 127l << 20;
    long messageBytes = 32l << 20;
    int incompleteConnections = 64;
};

// A system bus of its own whose socket lies where a system's does below `systemRoot`
// ("run/dbus/system_bus_socket"), open to every user.
std::unique_ptr<PrivateBus> systemBusBelow(const std::filesystem::path& systemRoot, const BusLimits& limits = {});

// systemd-resolved's link settings on such a bus, answered from a thread of its own: it records
// every call and keeps the DNS servers each link was given, as resolved reports them: per link, and
// all together with the global ones in the manager's "DNS" property (link 0 for the global ones),
// beside its "FallbackDNS". Each change of the servers is announced with the manager's
// PropertiesChanged, as resolved announces it, after it has written them to its files below the bus's
// system root, as resolved 252 writes them: its own resolv.conf (run/systemd/resolve/resolv.conf, the
// global servers and those of each link that is a default route, else the fallback ones) and each
// link's state (run/systemd/resolve/netif/<index>, with its "SERVERS=", "DOMAINS=" and
// "DEFAULT_ROUTE=" lines, removed when the link has no settings). Its state is its own: one that
// starts again on the same bus starts empty, as resolved does without its saved state.
class FakeResolved {
public:
    explicit FakeResolved(const std::filesystem::path& systemRoot, const BusLimits& limits = {});
    // On a bus of the test's, which outlives it: resolved stops and starts while the bus stays. It
    // starts with the servers of `links`, as a resolved that restored its saved state, and takes
    // its name without announcing them.
    // With `stalled`, it takes its name but answers none of those methods ("*": nothing) until
    // `answer()`: it holds the calls of methods and goes on taking calls, and waits on its thread
    // while a property is asked.
    explicit FakeResolved(const PrivateBus& bus, std::map<int, std::vector<std::string>> links = {},
                          std::set<std::string> stalled = {});
    ~FakeResolved();
    FakeResolved(const FakeResolved&) = delete;
    FakeResolved& operator=(const FakeResolved&) = delete;

    // One text per call in order, e.g. "SetLinkDNS 7 2:172.29.239.2", "SetLinkDomains 7 .:routing",
    // "SetLinkDefaultRoute 7 true", "RevertLink 7".
    std::vector<std::string> calls() const;
    // The numeric texts of a link's servers ("2:172.29.239.2"), empty when it has none.
    std::vector<std::string> linkDNS(int link) const;
    // Gives a link servers, as its own network configuration would; link 0 holds the global servers
    // of resolved's own configuration.
    void setLinkDNS(int link, std::vector<std::string> servers);
    // The servers resolved falls back to when it knows no other.
    void setFallbackDNS(std::vector<std::string> servers);
    // Gives a link domains, as its own network configuration would ("." with `routingOnly`: "~.").
    void setLinkDomains(int link, std::vector<std::pair<std::string, bool>> domains);
    // Whether a link is a default route, as `resolvectl default-route` sets it. Unset, a link with
    // routing domains other than "~." is none, as resolved decides.
    void setLinkDefaultRoute(int link, bool enabled);
    // How many times the manager's servers were asked for, answered or refused.
    int serverReads() const;
    // How many times the manager announced a change of its servers.
    int changesAnnounced() const;
    // Answers every later call of `method` with an error ("GetAll": the manager's properties are
    // left out of its answers).
    void refuse(const std::string& method);
    // Answers `method` again, announcing nothing.
    void answerAgain(const std::string& method);
    // From now on answers none of `methods` ("*": nothing) until `answer()`, as the constructor's
    // `stalled`: as if the bus dropped every answer of resolved's.
    void stall(std::set<std::string> methods);
    // Answers the calls it held (see the constructor) and every later one.
    void answer();
    // How many calls of `method` came while it was stalled ("GetAll", "Get": how many times it waited).
    int held(const std::string& method) const;
    // How many calls of `method` ("GetAll", "Get" for properties) reached it, counted as they arrive:
    // also those behind a stalled property, which its thread takes only once it answers.
    int asked(const std::string& method) const;
    // Waits, on the service's thread, while `method` ("GetAll" and "Get" for properties) is stalled.
    void waitWhileStalled(const std::string& method);
    // From now on answers each reading of its servers `delay` late, its thread busy meanwhile, as a
    // resolved on a loaded machine.
    void answerLate(std::chrono::milliseconds delay);
    // Whether calls that change a link's servers are announced, as resolved does (the default); a
    // test that counts announcements may leave them out.
    void announceCalls(bool announce);
    // Whether it writes its files at each change, as resolved does (the default); a test that wants
    // its announcement alone to tell of a change leaves them as they are.
    void writeFiles(bool write);

private:
    friend struct FakeResolvedHandler;

    // The calls that reached it, counted on GDBus's own thread, which may still count one a moment
    // after the count is no longer wanted: it holds its own share.
    struct Arrivals {
        std::mutex mutex;
        std::map<std::string, int> counts;
    };

    void start();
    // Keeps the call when its method is stalled; whether it did.
    bool holds(GDBusMethodInvocation* invocation);
    void answerHeld();
    // The manager's PropertiesChanged with its servers as they are now, after its resolv.conf.
    void announce();
    // Its own resolv.conf and every link's state below the system root, as resolved writes them at
    // each change of its servers.
    void writeResolvConf();

    std::unique_ptr<PrivateBus> ownBus_;
    const PrivateBus* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    std::optional<std::filesystem::path> root_;  // the system root of its bus, when it has one
    std::thread thread_;
    bool ready_ = false;
    bool stop_ = false;
    std::set<std::string> stalled_;
    std::map<std::string, int> heldCounts_;
    std::vector<GDBusMethodInvocation*> held_;  // the service thread's own
    mutable std::mutex mutex_;
    mutable std::mutex fileMutex_;  // its resolv.conf's writing; taken before mutex_, never inside it
    std::condition_variable answering_;
    std::vector<std::string> calls_;
    std::map<int, std::vector<std::string>> dns_;
    std::vector<std::string> fallback_;
    std::map<int, std::vector<std::pair<std::string, bool>>> domains_;
    std::map<int, bool> defaultRoute_;
    std::set<int> statesWritten_;  // the links whose state is written; under fileMutex_
    int announced_ = 0;
    bool announceCalls_ = true;
    bool writeFiles_ = true;
    int serverReads_ = 0;
    std::chrono::milliseconds readDelay_{};
    GDBusConnection* connection_ = nullptr;  // the service's, made and closed on its thread
    std::set<std::string> refused_;
    std::set<int> exported_;
    std::vector<unsigned> linkRegistrations_;  // the service thread's own
    std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
};

}  // namespace velora::testing

#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/netconfig/NameServerWatchTiming.h"
#include "platform/netconfig/ResolvedLinks.h"
#include "runtime/UniqueFd.h"

namespace velora::netconfig {

// Tells when the name servers this machine asks may have changed, with no thread of its own: its one
// descriptor becomes readable when /etc/resolv.conf below the system root, or a link on the way to
// the file, is written, replaced, made or removed (inotify on every folder from the root on the way
// to each file, links on the way followed), when a folder on the way is moved, replaced, made or
// removed or its owner or mode changes, when resolved writes its own resolv.conf files or a link's
// state, when the system bus's socket is made or removed, and,
// once connected to that bus, when systemd-resolved announces a change of its servers, when it
// starts or starts again (it then holds what it restored or was given, and may announce nothing),
// and when the connection ends. A serial queue or a poll waits on it; nothing runs while nothing
// changes, and a burst of changes is taken in at once. Runs on its caller's thread; the connection
// is the one resolved's calls go on.
//
// Anyone may send the connection as much as the bus takes, and the bus drops what comes for a
// connection whose queue is full, resolved's announcements too. So the watch reads as fast as the
// bus delivers, and while others' messages crowd the connection it reports the servers changed
// once a second, and once more a second after the crowding ended: a change dropped meanwhile is
// read within a second or two.
//
// A walk of the ways to the files that runs out of descriptors, memory or inotify watches keeps every
// watch it held before and is made again at the same pace, reporting the servers changed each time,
// until it reaches its end.
class NameServerWatch {
public:
    struct Changes {
        bool servers = false;       // the name servers may have changed
        bool resolvedCame = false;  // resolved took its name on the bus since the last look
        bool busLost = false;       // the connection to the bus ended
        // Others' messages began to crowd the connection: an announcement of resolved's may be dropped
        // until `settled`.
        bool uncertain = false;
        bool settled = false;  // the crowding is over, and the servers are to be read after it
        explicit operator bool() const { return servers || resolvedCame || busLost; }
    };
    enum class Bus {
        connected,
        absent,      // no system bus below the root
        unanswered,  // the bus, or the bus's answer to the watch, did not come by the deadline
    };

    // Throws std::system_error when its descriptors cannot be made. Watches the files only, until
    // connected.
    explicit NameServerWatch(std::filesystem::path systemRoot, NameServerWatchTiming timing = {});
    NameServerWatch(const NameServerWatch&) = delete;
    NameServerWatch& operator=(const NameServerWatch&) = delete;
    ~NameServerWatch();

    int descriptor() const { return poll_.get(); }
    // Takes in what made the descriptor readable. After a change the links are followed again, so
    // the folder of a new target, or a folder that replaced one on the way, is watched from then on,
    // and one no longer on the way is not.
    Changes consume();
    // How long the caller leaves the descriptor alone after the last look before it looks again:
    // after one that changed nothing and read few messages (anyone's, say) and few bytes, a short
    // rest, so that a flood of them is read in batches, not a wake each; none after any other, so a
    // sender faster than that never fills the bus's queue. A genuine change that comes meanwhile
    // waits no longer than the rest.
    std::chrono::milliseconds restAfterLook() const { return rest_; }
    // Between `uncertain` and `settled`: the bus may drop answers to this connection's calls too.
    bool crowded() const { return crowded_; }
    // Connects to the system bus, replacing a connection made before, and listens there.
    Bus connectBus(ResolvedLinks::Deadline deadline);
    // The connection, for resolved's calls; none before one was made or after it ended.
    const ResolvedLinks* bus() const { return resolved_ ? &*resolved_ : nullptr; }
    void dropBus();

private:
    void watchFiles();
    void watchWay(const std::filesystem::path& path, bool followLinks);
    void armLookAgain();

    std::filesystem::path root_;
    NameServerWatchTiming timing_;
    UniqueFd poll_;       // epoll over the three below and the bus connection
    UniqueFd files_;      // inotify
    UniqueFd wake_;       // an eventfd: announcements taken in while calling
    UniqueFd lookAgain_;  // a timerfd: the next report after crowding
    // Written by the connection's announcements, which may outlive a move of the watch.
    struct Announced {
        bool servers = false;
        bool resolvedCame = false;
    };
    std::shared_ptr<Announced> announced_ = std::make_shared<Announced>();
    std::map<int, std::set<std::string>> names_;  // per watched folder, the names on the way to the files
    std::optional<ResolvedLinks> resolved_;
    std::chrono::milliseconds rest_{0};
    bool crowded_ = false;           // since `uncertain` was reported, until `settled`
    bool crowdedSinceLook_ = false;  // a crowded look since the timer was set
    bool lookingAgain_ = false;      // the timer is set
    bool walkedShort_ = false;       // the last walk of the ways stopped for want of resources: again at the timer
    std::chrono::steady_clock::time_point secondBegan_;  // messages taken in within this second
    int messagesThisSecond_ = 0;
};

}  // namespace velora::netconfig

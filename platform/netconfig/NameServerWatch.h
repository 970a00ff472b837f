#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/netconfig/ResolvedLinks.h"
#include "runtime/UniqueFd.h"

namespace velora::netconfig {

// Tells when the name servers this machine asks may have changed, with no thread or timer of its
// own: its one descriptor becomes readable when /etc/resolv.conf below the system root, or a link on
// the way to the file, is written, replaced, made or removed (inotify on the folders that hold
// them), when systemd-resolved announces a change of its servers on the system bus, and when resolved
// starts or starts again (it then holds what it restored or was given, and may announce nothing).
// A serial queue or a poll waits on it; nothing runs while nothing changes, and a burst of changes
// is taken in at once.
class NameServerWatch {
public:
    struct Changes {
        bool servers = false;       // the name servers may have changed
        bool resolvedCame = false;  // resolved took its name on the bus since the last look
        explicit operator bool() const { return servers || resolvedCame; }
    };

    // Throws std::system_error when its descriptors cannot be made. Without a system bus only the
    // files are watched.
    explicit NameServerWatch(std::filesystem::path systemRoot);
    NameServerWatch(const NameServerWatch&) = delete;
    NameServerWatch& operator=(const NameServerWatch&) = delete;

    int descriptor() const { return poll_.get(); }
    // Takes in what made the descriptor readable. After a change the links are followed again, so
    // the folder of a new target is watched from then on.
    Changes consume();
    // The connection the announcements come on, for resolved's calls; none without a system bus.
    const ResolvedLinks* bus() const { return resolved_ ? &*resolved_ : nullptr; }

private:
    void watchLinks();

    std::filesystem::path root_;
    UniqueFd poll_;   // epoll over the two below
    UniqueFd files_;  // inotify
    struct Announced {
        UniqueFd fd;  // an eventfd, written from the bus connection's thread
        std::atomic<bool> resolvedCame = false;
    };

    std::shared_ptr<Announced> announced_;
    std::map<int, std::set<std::string>> names_;  // per watched folder, the names on the way to the file
    std::optional<ResolvedLinks> resolved_;
};

}  // namespace velora::netconfig

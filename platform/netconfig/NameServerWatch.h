#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/netconfig/ResolvedLinks.h"
#include "runtime/UniqueFd.h"

namespace velora::sysconfig {

// Tells when the name servers this machine asks may have changed, with no thread or timer of its
// own: its one descriptor becomes readable when /etc/resolv.conf below the system root, or a link on
// the way to the file, is written, replaced, made or removed (inotify on the folders that hold
// them), and when systemd-resolved announces a change of its servers on the system bus. A serial
// queue or a poll waits on it; nothing runs while nothing changes.
class NameServerWatch {
public:
    // Throws std::system_error when its descriptors cannot be made. Where resolved is not running
    // only the files are watched.
    explicit NameServerWatch(std::filesystem::path systemRoot);
    NameServerWatch(const NameServerWatch&) = delete;
    NameServerWatch& operator=(const NameServerWatch&) = delete;

    int descriptor() const { return poll_.get(); }
    // Takes in what made the descriptor readable; true when it may concern the name servers. The
    // links are then followed again, so the folder of a new target is watched from then on.
    bool consume();

private:
    void watchLinks();

    std::filesystem::path root_;
    UniqueFd poll_;                               // epoll over the two below
    UniqueFd files_;                              // inotify
    std::shared_ptr<UniqueFd> announced_;         // an eventfd, written from the bus connection's thread
    std::map<int, std::set<std::string>> names_;  // per watched folder, the names on the way to the file
    std::optional<ResolvedLinks> resolved_;
};

}  // namespace velora::sysconfig

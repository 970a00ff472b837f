#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/netconfig/IPAddress.h"

namespace velora::netconfig {

// The name servers systemd-resolved writes to files of its own below the system root, again at each
// change of them: its resolv.conf (/run/systemd/resolve/resolv.conf), with the global servers and
// those of every link that is a default route, or its fallback ones when it holds none; and the state
// of each link given its settings over the bus (/run/systemd/resolve/netif/<index>, a "SERVERS=" line),
// a split-DNS link's among them, which its resolv.conf leaves out. Notices that need no bus, so they
// hold while others' messages crowd the connection there. Each file is trusted only as resolved
// leaves it: a regular file (no link on the way) owned by root or by the user resolved runs as, that
// neither its group nor others can write, in folders of the same kind all the way from the root (run,
// systemd, resolve, and netif for a link's state): in a folder others may write, any of them could be
// swapped for someone else's.
struct ResolvedFile {
    enum class State {
        read,
        absent,      // resolved does not run below the root, or has not written it yet
        untrusted,   // someone else could have written it: its servers are left unread
        unreadable,  // there, but it cannot be read (too big, a folder, an error)
    };
    State state = State::absent;     // of resolv.conf
    std::vector<IPAddress> servers;  // of resolv.conf and of every link's state trusted
    // A link's state, or their folder, was left unread: untrusted, or unlike what resolved writes
    // (too big, not a file, an error).
    bool linkStateUntrusted = false;
    // resolved's folder, or one on the way to it, is not as resolved leaves it: nothing below it was
    // read, resolv.conf and the links' states alike.
    bool folderUntrusted = false;

    // `resolvedUser`: the user resolved runs as, when the system has one.
    static ResolvedFile read(const std::filesystem::path& systemRoot, std::optional<uid_t> resolvedUser);
    // The user named "systemd-resolve", which resolved's unit runs it as, as the system's
    // /etc/passwd below the root lists it (where the packages' own users are kept).
    static std::optional<uid_t> resolvedUser(const std::filesystem::path& systemRoot);
};

}  // namespace velora::netconfig

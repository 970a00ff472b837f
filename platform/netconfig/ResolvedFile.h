#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/netconfig/IPAddress.h"

namespace velora::netconfig {

// The name servers systemd-resolved lists in its own resolv.conf (/run/systemd/resolve/resolv.conf
// below the system root), which it writes again at each change of them: every server of every link
// and the global ones, or its fallback ones when it holds none. A notice that needs no bus, so it
// holds while others' messages crowd the connection there. Trusted only as resolved leaves it: a
// regular file (no link on the way) owned by root or by the user resolved runs as, that neither its
// group nor others can write.
struct ResolvedFile {
    enum class State {
        read,
        absent,      // resolved does not run below the root, or has not written it yet
        untrusted,   // someone else could have written it: its servers are left unread
        unreadable,  // there, but it cannot be read (too big, a folder, an error)
    };
    State state = State::absent;
    std::vector<IPAddress> servers;

    // `resolvedUser`: the user resolved runs as, when the system has one.
    static ResolvedFile read(const std::filesystem::path& systemRoot, std::optional<uid_t> resolvedUser);
    // The user named "systemd-resolve", which resolved's unit runs it as.
    static std::optional<uid_t> resolvedUser();
};

}  // namespace velora::netconfig

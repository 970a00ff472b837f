#include "platform/files/Location.h"

namespace velora::files {
namespace {

// A name resolves by its longest row: the row's own name, or a folder the name lies in (whole
// components only). What lies below that folder keeps its relative path.
constexpr Location table[] = {
    // The helper's programs and policy file, in a folder only root may change.
    {"/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper", Location::Base::system, "/usr/local/libexec/tesmora"},
    // The sockets the client connects to, in a folder the user may search but only root may change;
    // /run is empty after a reboot, when the sockets would be stale.
    {"/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper/legacy.sock", Location::Base::system,
     "/run/tesmora/legacy.sock"},
    {"/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper/xpc.sock", Location::Base::system,
     "/run/tesmora/xpc.sock"},
    // The proxy journal outlives a reboot: a restore still owed is done at the next start.
    {"/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper/proxy-state.plist", Location::Base::system,
     "/var/lib/tesmora/proxy-state.plist"},
    {"/private/var/run/com.tesmora.mac.vpnhelper", Location::Base::system, "/run/tesmora/helper"},

    {"~/Library/Preferences", Location::Base::configHome, "tesmora"},
    {"~/Library/Application Support/Tesmora", Location::Base::dataHome, "tesmora"},
    // Downloaded documents, fetched again when they are gone.
    {"~/Library/Application Support/Tesmora/domain-config.json", Location::Base::cacheHome,
     "tesmora/domain-config.json"},
    {"~/Library/Application Support/Tesmora/routing-rules.json", Location::Base::cacheHome,
     "tesmora/routing-rules.json"},
    {"~/Library/Application Support/Tesmora/website-announcement.json", Location::Base::cacheHome,
     "tesmora/website-announcement.json"},
    {"~/Library/Logs/Tesmora", Location::Base::stateHome, "tesmora"},
};

}  // namespace

std::span<const Location> locationTable() {
    return table;
}

}  // namespace velora::files

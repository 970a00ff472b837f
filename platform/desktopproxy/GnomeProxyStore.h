#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktopproxy/DesktopProxySettings.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/plist/PlistValue.h"

namespace velora::desktopproxy {

// GNOME's proxy settings (GSettings "org.gnome.system.proxy", kept by dconf) of the user this
// process runs as. GIO, GTK, WebKitGTK, Chromium and Firefox's "system proxy settings" follow them.
class GnomeProxyStore {
public:
    static constexpr const char* schemaId = "org.gnome.system.proxy";

    // The store's own keys, relative to the schema's path ("mode", "http/host", ...). Their values
    // as property-list values: strings, integers (ports) and arrays of strings ("ignore-hosts"); a
    // value dconf holds of another type (which GSettings ignores) as {"gvariant-type": type,
    // "gvariant-data": its serialised bytes}.
    static const std::vector<std::string>& keys();

    // Whether the schema is installed. Looked up afresh in the system's schema folders each time
    // (the process-wide schema list is fixed at its first use), without starting anything.
    static bool installed();

    // The effective settings, defaults included; nullopt when the schema is not installed, or when
    // the user's configuration folder or dconf database cannot be read (as readValues()).
    static std::optional<DesktopProxySettings> read();

    // The keys the user has set in dconf; a key left at its default is absent. nullopt when the
    // user's configuration folder or dconf database is there but cannot be read: defaults are then
    // all that could be seen, and they are not the user's settings.
    static std::optional<plist::PlistDict> readValues();

    // Sets and resets keys in one change that dconf has confirmed when this returns true. Any value
    // of the key's type is written, also one its schema does not allow: what readValues gave is
    // written back as it was. False for an unknown key or a value no GVariant of the key's type
    // stands for (nothing is written then), and when dconf cannot be reached or refuses the change.
    static bool writeValues(const StoreChange& change);

    // Writes every key of `settings` explicitly, as writeValues does.
    static bool write(const DesktopProxySettings& settings);
};

}  // namespace velora::desktopproxy

#pragma once

#include <optional>

#include "platform/sysconfig/DesktopProxySettings.h"

namespace velora::sysconfig {

// GNOME's proxy settings (GSettings "org.gnome.system.proxy", kept by dconf) of the user this
// process runs as. GIO, GTK, WebKitGTK, Chromium and Firefox's "system proxy settings" follow them.
class GnomeProxyStore {
public:
    static constexpr const char* schemaId = "org.gnome.system.proxy";

    // Whether the schema is installed. Looked up afresh in the system's schema folders each time
    // (the process-wide schema list is fixed at its first use), without starting anything.
    static bool installed();

    // nullopt when the schema is not installed.
    static std::optional<DesktopProxySettings> read();

    // Writes the three proxies first and the mode last, and waits until dconf has them. False when
    // the schema is missing, when GSettings would keep the values only in this process (no dconf),
    // or when dconf refuses them.
    static bool write(const DesktopProxySettings& settings);
};

}  // namespace velora::sysconfig

#pragma once

#include <ostream>

#include "platform/desktopproxy/DesktopProxySettings.h"

namespace velora::desktopproxy {

// Lets a failed expectation show the settings it compared, not their bytes.
inline void PrintTo(const DesktopProxySettings& s, std::ostream* out) {
    *out << "{" << s.mode << " url=" << s.autoconfigUrl << " http=" << s.http.host << ":" << s.http.port
         << " https=" << s.https.host << ":" << s.https.port << " socks=" << s.socks.host << ":" << s.socks.port
         << " ignore=" << s.ignoreHosts.size() << "}";
}

}  // namespace velora::desktopproxy

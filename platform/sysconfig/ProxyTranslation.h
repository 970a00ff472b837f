#pragma once

#include "platform/plist/PlistValue.h"
#include "platform/sysconfig/DesktopProxySettings.h"

// The one translation between a desktop proxy store and a proxies dictionary ("HTTPEnable",
// "HTTPProxy", "HTTPPort", the same for "HTTPS" and "SOCKS", "ProxyAutoConfigEnable",
// "ProxyAutoConfigURLString", "ProxyAutoDiscoveryEnable", "ExceptionsList"). Keys a store cannot
// hold ("ExcludeSimpleHostnames" and any other) are dropped on the way in.
namespace velora::sysconfig::ProxyTranslation {

plist::PlistDict toProxies(const DesktopProxySettings& settings);

// The store's mode follows from the dictionary as a whole, since one mode stands for what the
// dictionary switches in several groups:
//   "manual" when HTTP, HTTPS or SOCKS is on with a host, whatever else is on;
//   else "auto" with the address when automatic configuration is on with an address;
//   else "auto" without an address when discovery is on (discovery is "auto" with no address);
//   else "none".
// In "manual" the store uses every proxy that has a host, so a proxy that is off is written without
// its host (its port stays). The address is written as the dictionary has it, also when it is off,
// so a switched-off automatic configuration keeps its address; only discovery writes it empty.
DesktopProxySettings toSettings(const plist::PlistDict& proxies);

// The same settings in GNOME's own keys (GnomeProxyStore::keys()), every one of them given.
plist::PlistDict toGnomeValues(const DesktopProxySettings& settings);

}  // namespace velora::sysconfig::ProxyTranslation

#pragma once

#include "platform/desktopproxy/DesktopProxySettings.h"
#include "platform/plist/PlistValue.h"

// The one translation between a desktop proxy store and a proxies dictionary ("HTTPEnable",
// "HTTPProxy", "HTTPPort", the same for "HTTPS" and "SOCKS", "ProxyAutoConfigEnable",
// "ProxyAutoConfigURLString", "ProxyAutoDiscoveryEnable", "ExceptionsList"). Keys a store cannot
// hold ("ExcludeSimpleHostnames" and any other) are dropped on the way in.
namespace velora::desktopproxy::ProxyTranslation {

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
// GNOME's keys as settings; a key that is not set reads as empty ("none", "", 0, no hosts).
DesktopProxySettings fromGnomeValues(const plist::PlistDict& values);

// The same settings in the keys of KDE's [Proxy Settings] (KdeProxyStore::keys()), as KDE writes
// them: ProxyType 0 none, 1 manual, 2 a script's address, 3 discovery; proxies as
// "http://host port"; the script's address only when there is one, so discovery keeps an address
// that was set aside.
plist::PlistDict toKdeValues(const DesktopProxySettings& settings);
// KDE's keys as settings. Besides KDE's own forms ("http://host port") it reads "host:port" and
// "[v6]:port". A ProxyType other than 1, 2 or 3 reads as "none", and the script's address is kept
// in every mode but discovery. Values that are not text (bytes KDE never writes) read as their bytes.
DesktopProxySettings fromKdeValues(const plist::PlistDict& values);

}  // namespace velora::desktopproxy::ProxyTranslation

#pragma once

#include "platform/http/ProxyPolicy.h"
#include "platform/plist/PlistValue.h"

// The system's proxy as the self-verification's own HTTPS requests must follow it: the user's own
// desktop proxy settings, which the helper switches.
namespace velora::SystemProxyRoute {

// An enabled HTTPS proxy, else an enabled SOCKS proxy, else direct.
http::ProxyPolicy from(const plist::PlistDict& proxies);
// The user's desktop proxy settings in effect now, or direct when there are none.
http::ProxyPolicy current();

}  // namespace velora::SystemProxyRoute

#pragma once

#include "platform/http/ProxyPolicy.h"
#include "platform/plist/PlistValue.h"
#include "platform/sysconfig/DynamicStore.h"

// The system's proxy as the self-verification's own HTTPS requests must follow it: the helper
// publishes it in the dynamic store, and only our sessions read it from there.
namespace velora::SystemProxyRoute {

// An enabled HTTPS proxy, else an enabled SOCKS proxy, else direct.
http::ProxyPolicy from(const plist::PlistDict& proxies);
http::ProxyPolicy current(const sysconfig::DynamicStore& store);

}  // namespace velora::SystemProxyRoute

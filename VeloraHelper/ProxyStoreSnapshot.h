#pragma once

#include <cstdint>

#include "platform/desktopproxy/ProxyStoreKind.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/plist/PlistValue.h"

// What a proxy-mode connection writes into a desktop proxy store and what is put back afterwards,
// decided key by key in the store's own keys, as its kind describes them (ProxyStoreKind). A
// store's values hold the keys that are set; an absent key follows the store's defaults.
namespace velora::ProxyStoreSnapshot {

using desktopproxy::ProxyStoreKind;

// `before` with the keys that the proxies dictionary's switch to 127.0.0.1:`port` changes
// (SystemProxySnapshot::applying, through the store's translation), plus the store's forced values.
// Keys already as wanted are left as they are, so nothing is written that the store already holds.
plist::PlistDict applying(const ProxyStoreKind& store, const plist::PlistDict& before, std::int64_t port);

// `current` in which every key still as `applied` left it returns to `before` (and is taken away
// when `before` lacks it); a key changed since keeps its current value.
plist::PlistDict restoring(const ProxyStoreKind& store, const plist::PlistDict& current, const plist::PlistDict& before,
                           const plist::PlistDict& applied);

// What turns `from` into `to`: the keys whose values differ, no others.
desktopproxy::StoreChange change(const ProxyStoreKind& store, const plist::PlistDict& from, const plist::PlistDict& to);

}  // namespace velora::ProxyStoreSnapshot

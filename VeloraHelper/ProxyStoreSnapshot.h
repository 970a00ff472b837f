#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktopproxy/StoreChange.h"
#include "platform/plist/PlistValue.h"

// What a proxy-mode connection writes into a desktop proxy store and what is put back afterwards,
// decided key by key in the store's own keys (GnomeProxyStore::keys(), KdeProxyStore::keys()). A
// store's values hold the keys that are set; an absent key follows its default (GNOME) or is not in
// the file (KDE, where it reads as empty, ProxyType as 0 and ReversedException as false; the group
// itself is KdeProxyStore::groupKey).
namespace velora::ProxyStoreSnapshot {

enum class Store { gnome, kde };

// The store of a network service id ("gnome", "kde").
std::optional<Store> storeOf(const std::string& id);

// `before` with the keys that the proxies dictionary's switch to 127.0.0.1:`port` changes
// (SystemProxySnapshot::applying, through the store's translation), plus an FTP proxy switched off
// and, for KDE, the exceptions no longer reversed and the group there. Keys already as wanted are left as they are, so
// nothing is written that the store already holds.
plist::PlistDict applying(Store store, const plist::PlistDict& before, std::int64_t port);

// `current` in which every key still as `applied` left it returns to `before` (and is taken away
// when `before` lacks it); a key changed since keeps its current value.
plist::PlistDict restoring(Store store, const plist::PlistDict& current, const plist::PlistDict& before,
                           const plist::PlistDict& applied);

// What turns `from` into `to`: the keys whose values differ, no others.
desktopproxy::StoreChange change(Store store, const plist::PlistDict& from, const plist::PlistDict& to);

// A store's values for a proxies dictionary, every key given: how journals of earlier builds,
// which held dictionaries, are put back.
plist::PlistDict fromProxies(Store store, const plist::PlistDict& proxies);

}  // namespace velora::ProxyStoreSnapshot

#include "VeloraHelper/ProxyStoreSnapshot.h"

#include <array>
#include <set>
#include <string_view>

#include "VeloraShared/SystemProxySnapshot/SystemProxySnapshot.h"
#include "platform/desktopproxy/KdeProxyStore.h"
#include "platform/desktopproxy/ProxyTranslation.h"

namespace velora::ProxyStoreSnapshot {
namespace {

using plist::PlistDict;
using plist::PlistValue;
using namespace desktopproxy;

// The keys that follow from the dictionary's switch. The automatic-configuration address is not
// among them: the switch keeps it.
constexpr std::array<const char*, 8> gnomeSwitched = {"mode",       "ignore-hosts", "http/host",  "http/port",
                                                      "https/host", "https/port",   "socks/host", "socks/port"};
constexpr std::array<const char*, 5> kdeSwitched = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor"};

const PlistValue* member(const PlistDict& values, const std::string& key) {
    auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
}

// What KDE reads for a key that is not in the file; the group is either there or not.
PlistValue kdeDefault(std::string_view key) {
    if (key == KdeProxyStore::groupKey) return PlistValue(false);
    if (key == "ProxyType") return PlistValue("0");
    if (key == "ReversedException") return PlistValue("false");
    return PlistValue("");
}

// GNOME tells a set key from one at its default, even with the same value; KDE reads a missing
// key as its default.
bool same(Store store, const std::string& key, const PlistValue* a, const PlistValue* b) {
    if (store == Store::gnome) return a && b ? *a == *b : a == b;
    return (a ? *a : kdeDefault(key)) == (b ? *b : kdeDefault(key));
}

std::set<std::string> keysOf(const PlistDict& a, const PlistDict& b) {
    std::set<std::string> keys;
    for (const auto& [key, value] : a) keys.insert(key);
    for (const auto& [key, value] : b) keys.insert(key);
    return keys;
}

PlistDict switched(Store store, const PlistDict& before, std::int64_t port) {
    const auto settings =
        store == Store::gnome ? ProxyTranslation::fromGnomeValues(before) : ProxyTranslation::fromKdeValues(before);
    const auto applied =
        ProxyTranslation::toSettings(SystemProxySnapshot::applying(ProxyTranslation::toProxies(settings), port));
    return store == Store::gnome ? ProxyTranslation::toGnomeValues(applied) : ProxyTranslation::toKdeValues(applied);
}

}  // namespace

std::optional<Store> storeOf(const std::string& id) {
    if (id == "gnome") return Store::gnome;
    if (id == "kde") return Store::kde;
    return std::nullopt;
}

PlistDict applying(Store store, const PlistDict& before, std::int64_t port) {
    const PlistDict wanted = switched(store, before, port);
    PlistDict result = before;
    auto take = [&](const std::string& key, const PlistValue& value) {
        if (!same(store, key, member(before, key), &value)) result[key] = value;
    };
    if (store == Store::gnome) {
        for (const char* key : gnomeSwitched) take(key, wanted.at(key));
        // An FTP proxy would keep FTP away from the core: GNOME then sends it through SOCKS.
        if (const auto* host = member(before, "ftp/host"); host && *host != PlistValue("")) take("ftp/host", "");
    } else {
        // A group the switch adds is taken away again with the last of its keys.
        take(KdeProxyStore::groupKey, true);
        for (const char* key : kdeSwitched) take(key, wanted.at(key));
        take("ftpProxy", "");
        // Reversed, the empty exceptions would send no host at all through the proxy.
        take("ReversedException", "false");
    }
    return result;
}

PlistDict restoring(Store store, const PlistDict& current, const PlistDict& before, const PlistDict& applied) {
    PlistDict result = current;
    for (const auto& key : keysOf(before, applied)) {
        if (!same(store, key, member(current, key), member(applied, key))) continue;
        if (const auto* value = member(before, key)) {
            result[key] = *value;
        } else {
            result.erase(key);
        }
    }
    return result;
}

StoreChange change(Store store, const PlistDict& from, const PlistDict& to) {
    StoreChange result;
    for (const auto& key : keysOf(from, to)) {
        const PlistValue* target = member(to, key);
        if (same(store, key, member(from, key), target)) continue;
        if (target) {
            result.set[key] = *target;
        } else {
            result.reset.push_back(key);
        }
    }
    return result;
}

PlistDict fromProxies(Store store, const PlistDict& proxies) {
    const auto settings = ProxyTranslation::toSettings(proxies);
    return store == Store::gnome ? ProxyTranslation::toGnomeValues(settings) : ProxyTranslation::toKdeValues(settings);
}

}  // namespace velora::ProxyStoreSnapshot

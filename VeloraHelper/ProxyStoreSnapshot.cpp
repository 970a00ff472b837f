/*
 * Works out, without touching a store, the values a switch should leave, the values a restore
 * should leave, and the difference to write. Both results start as a copy of the store's values,
 * so keys outside the switch are carried over unchanged. Values are compared through the store's
 * own `same`, with null standing for an absent key.
 */
#include "VeloraHelper/ProxyStoreSnapshot.h"

#include <set>
#include <string>

#include "VeloraShared/SystemProxySnapshot/SystemProxySnapshot.h"

namespace velora::ProxyStoreSnapshot {
namespace {

using plist::member;
using plist::PlistDict;
using plist::PlistValue;

std::set<std::string> keysOf(const PlistDict& a, const PlistDict& b) {
    std::set<std::string> keys;
    for (const auto& [key, value] : a) keys.insert(key);
    for (const auto& [key, value] : b) keys.insert(key);
    return keys;
}

}  // namespace

PlistDict applying(const ProxyStoreKind& store, const PlistDict& before, std::int64_t port) {
    const PlistDict wanted = store.valuesOfProxies(SystemProxySnapshot::applying(store.proxiesOf(before), port));
    PlistDict result = before;
    auto take = [&](const std::string& key, const PlistValue& value) {
        if (!store.same(key, member(before, key), &value)) result[key] = value;
    };
    // The translation must yield every switched key, as `at` throws for one that is missing.
    for (const auto& key : store.switchedKeys) take(key, wanted.at(key));
    for (const auto& [key, value] : store.forcedValues) {
        // A store without defaults gets a forced value only where the key is already set.
        if (store.defaults || member(before, key)) take(key, value);
    }
    return result;
}

PlistDict restoring(const ProxyStoreKind& store, const PlistDict& current, const PlistDict& before,
                    const PlistDict& applied) {
    PlistDict result = current;
    for (const auto& key : keysOf(before, applied)) {
        // With 8080 before and 7890 applied, a current 7890 goes back to 8080, while a 9000 set in
        // the meantime stays.
        if (!store.same(key, member(current, key), member(applied, key))) continue;
        if (const auto* value = member(before, key)) {
            result[key] = *value;
        } else {
            result.erase(key);
        }
    }
    return result;
}

desktopproxy::StoreChange change(const ProxyStoreKind& store, const PlistDict& from, const PlistDict& to) {
    desktopproxy::StoreChange result;
    for (const auto& key : keysOf(from, to)) {
        const PlistValue* target = member(to, key);
        if (store.same(key, member(from, key), target)) continue;
        if (target) {
            result.set[key] = *target;
        } else {
            // An absent target is a reset, not an empty value.
            result.reset.push_back(key);
        }
    }
    return result;
}

}  // namespace velora::ProxyStoreSnapshot

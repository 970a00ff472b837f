/*
 * Computes proxy settings as dictionaries: one function points them at a local port, the other
 * undoes that while keeping changes made in between. Restoring needs the settings from before and
 * those applied, and compares the current ones with the latter group by group. Both work on copies
 * and return the result, so storing it is up to the caller.
 */
#include "VeloraShared/SystemProxySnapshot/SystemProxySnapshot.h"

#include <string>

namespace velora::SystemProxySnapshot {
namespace {

using plist::PlistDict;
using plist::PlistValue;

std::optional<PlistValue> lookup(const PlistDict& dict, std::string_view key) {
    const auto it = dict.find(std::string(key));
    if (it == dict.end()) return std::nullopt;
    return it->second;
}

}  // namespace

const std::vector<Group>& groups() {
    // Keys in one group are restored or kept together. The groups cover each key that applying()
    // writes; a key added there but not here would never be restored.
    static const std::vector<Group> all{
        {"HTTPEnable", "HTTPProxy", "HTTPPort"},
        {"HTTPSEnable", "HTTPSProxy", "HTTPSPort"},
        {"SOCKSEnable", "SOCKSProxy", "SOCKSPort"},
        {"ProxyAutoConfigEnable"},
        {"ProxyAutoDiscoveryEnable"},
        {"ExceptionsList"},
        {"ExcludeSimpleHostnames"},
    };
    return all;
}

PlistDict applying(const PlistDict& proxies, std::int64_t port) {
    // Starts from a copy, so keys not set below pass through unchanged.
    PlistDict result = proxies;
    for (const std::string prefix : {"HTTP", "HTTPS", "SOCKS"}) {
        result[prefix + "Enable"] = PlistValue(1);
        result[prefix + "Proxy"] = PlistValue("127.0.0.1");
        result[prefix + "Port"] = PlistValue(port);
    }
    result["ProxyAutoConfigEnable"] = PlistValue(0);
    result["ProxyAutoDiscoveryEnable"] = PlistValue(0);
    result["ExceptionsList"] = PlistValue(plist::PlistArray{});
    result["ExcludeSimpleHostnames"] = PlistValue(0);
    return result;
}

PlistDict restoring(const PlistDict& current, const PlistDict& before, const PlistDict& applied) {
    PlistDict result = current;
    for (const Group& group : groups()) {
        bool untouched = true;
        for (const std::string_view key : group) {
            // One differing key marks the whole group as changed: if only HTTPPort was edited,
            // HTTPEnable and HTTPProxy keep their current values too, while an unedited SOCKS
            // group is still restored.
            untouched = untouched && equal(lookup(current, key), lookup(applied, key));
        }
        if (!untouched) continue;
        for (const std::string_view key : group) {
            if (auto value = lookup(before, key)) {
                result.insert_or_assign(std::string(key), std::move(*value));
            } else {
                // A key that did not exist before is removed, not left with the applied value.
                result.erase(std::string(key));
            }
        }
    }
    return result;
}

bool equal(const std::optional<PlistValue>& a, const std::optional<PlistValue>& b) {
    // Two absent values are equal, but an absent one differs from any present one, so a deleted
    // key counts as a change.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace velora::SystemProxySnapshot

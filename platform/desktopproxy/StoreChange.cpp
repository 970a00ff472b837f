/*
 * Builds a store change, takes it apart and carries it as a dictionary. toPlist and fromPlist are
 * the two ends of one trip, and fromPlist takes a dictionary whole or not at all, while keys and
 * only let a caller go through a change key by key.
 */
#include "platform/desktopproxy/StoreChange.h"

#include <algorithm>

namespace velora::desktopproxy {

plist::PlistDict StoreChange::toPlist() const {
    plist::PlistArray keys(reset.begin(), reset.end());
    return plist::PlistDict{{"set", set}, {"reset", std::move(keys)}};
}

std::vector<std::string> StoreChange::keys() const {
    std::vector<std::string> names;
    for (const auto& [key, value] : set) names.push_back(key);
    names.insert(names.end(), reset.begin(), reset.end());
    return names;
}

StoreChange StoreChange::only(const std::string& key) const {
    StoreChange part;
    if (auto found = set.find(key); found != set.end()) part.set.insert(*found);
    if (std::find(reset.begin(), reset.end(), key) != reset.end()) part.reset.push_back(key);
    return part;
}

std::optional<StoreChange> StoreChange::fromPlist(const plist::PlistDict& dictionary) {
    auto set = dictionary.find("set");
    auto reset = dictionary.find("reset");
    // The size test turns away extra entries; both names must be there even when their lists are
    // empty.
    if (dictionary.size() != 2 || set == dictionary.end() || reset == dictionary.end()) return std::nullopt;
    const auto* values = set->second.as<plist::PlistDict>();
    const auto* keys = reset->second.as<plist::PlistArray>();
    if (!values || !keys) return std::nullopt;
    StoreChange change{*values, {}};
    for (const auto& key : *keys) {
        const auto* name = key.as<std::string>();
        // A key both set and reset would leave the outcome to the order of writing, so one such
        // key rejects the whole change.
        if (!name || values->contains(*name)) return std::nullopt;
        change.reset.push_back(*name);
    }
    return change;
}

}  // namespace velora::desktopproxy

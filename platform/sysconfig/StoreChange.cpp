/*
 * Converts a store change to a two-entry dictionary and back, reading strictly so that a malformed
 * change is refused as a whole.
 */
#include "platform/sysconfig/StoreChange.h"

namespace velora::sysconfig {

plist::PlistDict StoreChange::toPlist() const {
    plist::PlistArray keys(reset.begin(), reset.end());
    return plist::PlistDict{{"set", set}, {"reset", std::move(keys)}};
}

std::optional<StoreChange> StoreChange::fromPlist(const plist::PlistDict& dictionary) {
    auto set = dictionary.find("set");
    auto reset = dictionary.find("reset");
    // With both keys found, a size of 2 rules out any unknown extra key.
    if (dictionary.size() != 2 || set == dictionary.end() || reset == dictionary.end()) return std::nullopt;
    const auto* values = set->second.as<plist::PlistDict>();
    const auto* keys = reset->second.as<plist::PlistArray>();
    if (!values || !keys) return std::nullopt;
    StoreChange change{*values, {}};
    for (const auto& key : *keys) {
        const auto* name = key.as<std::string>();
        // A key cannot be both set and reset: setting "mode" while "reset" lists "mode" gives
        // nullopt.
        if (!name || values->contains(*name)) return std::nullopt;
        change.reset.push_back(*name);
    }
    return change;
}

}  // namespace velora::sysconfig

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"

namespace velora::desktopproxy {

// What one write changes in a desktop proxy store, in the store's own keys: values to set and keys
// to take away (back to their default, or out of the file). Keys it does not name stay as they are.
struct StoreChange {
    plist::PlistDict set;
    std::vector<std::string> reset;

    bool empty() const { return set.empty() && reset.empty(); }
    // Every key it names, set or reset.
    std::vector<std::string> keys() const;
    // The part of it that concerns one key.
    StoreChange only(const std::string& key) const;
    bool operator==(const StoreChange&) const = default;

    // As a dictionary: {"set": {key: value}, "reset": [key]}.
    plist::PlistDict toPlist() const;
    // nullopt when the dictionary is not of that shape, or names a key in both.
    static std::optional<StoreChange> fromPlist(const plist::PlistDict& dictionary);
};

}  // namespace velora::desktopproxy

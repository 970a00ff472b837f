/*
 * Keeps settings in a plain dictionary and logs each change in call order, so a test can check
 * both the final state and the sequence of writes that led to it.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/PlistValue.h"

namespace velora::testing {

// A user-defaults store in memory that records every write.
struct FakeDefaults {
    plist::PlistDict values;
    std::vector<std::string> writes;  // "set key" / "remove key", in order

    std::optional<std::string> string(std::string_view key) const {
        auto found = values.find(std::string(key));
        if (found == values.end()) return std::nullopt;
        // A value of another type reads as absent, like a missing key; object() still returns it.
        if (auto text = found->second.as<std::string>()) return *text;
        return std::nullopt;
    }
    std::optional<plist::PlistValue> object(std::string_view key) const {
        auto found = values.find(std::string(key));
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void set(std::string_view key, plist::PlistValue value) {
        writes.push_back("set " + std::string(key));
        values[std::string(key)] = std::move(value);
    }
    void remove(std::string_view key) {
        // Logged even when the key is absent, so the log shows the attempt, not whether anything
        // changed.
        writes.push_back("remove " + std::string(key));
        values.erase(std::string(key));
    }
};

}  // namespace velora::testing

#pragma once

#include <compare>
#include <cstdint>

namespace velora::plist {

// A property-list date: whole seconds and microseconds since 2001-01-01 00:00:00 UTC, the
// reference date of the format.
struct PlistDate {
    std::int32_t seconds = 0;
    std::int32_t microseconds = 0;

    friend bool operator==(const PlistDate&, const PlistDate&) = default;
};

}  // namespace velora::plist

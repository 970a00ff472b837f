#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/PlistValue.h"

namespace velora {

// The three ways the core carries traffic. Stored and logged only as its raw value.
class ConnectionMode {
public:
    enum Value { automatic, global, tun };

    constexpr ConnectionMode(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

    // Exact, case-sensitive: "automatic", "global", "tun".
    static std::optional<ConnectionMode> fromRawValue(std::string_view text);
    static constexpr std::array<ConnectionMode, 3> allCases() { return {automatic, global, tun}; }

    Value value() const { return value_; }
    std::string_view rawValue() const;
    // The menu title in the interface language, rendered on every call.
    std::string title() const;
    int menuTag() const { return static_cast<int>(value_); }
    bool usesRules() const { return value_ == automatic; }
    bool usesTUN() const { return value_ == tun; }

    friend constexpr bool operator==(ConnectionMode a, ConnectionMode b) { return a.value_ == b.value_; }

    // The user's saved mode under "connectionMode"; when that holds no valid raw value, the mode of
    // the two older keys ("tunEnabled", then "routingMode"), which is then written under
    // "connectionMode". Never fails. `Defaults` is the user-defaults store: `string(key)` and
    // `object(key)` (optional texts and property-list values) and `set(key, value)`.
    template <class Defaults>
    static ConnectionMode load(Defaults& defaults);
    // The same over the standard user defaults.
    static ConnectionMode load();

    static constexpr const char* defaultsKey = "connectionMode";

private:
    Value value_;
};

namespace detail {
// "tunEnabled" as the older versions stored it: a Boolean, or the number 1 (true) or 0 (false).
bool isTunnelFlagOn(const std::optional<plist::PlistValue>& stored);
}  // namespace detail

template <class Defaults>
ConnectionMode ConnectionMode::load(Defaults& defaults) {
    if (auto stored = defaults.string(defaultsKey)) {
        if (auto mode = fromRawValue(*stored)) return *mode;
    }
    ConnectionMode mode = automatic;
    if (detail::isTunnelFlagOn(defaults.object("tunEnabled"))) {
        mode = tun;
    } else if (defaults.string("routingMode") == std::optional<std::string>("全局模式")) {
        mode = global;
    }
    defaults.set(defaultsKey, plist::PlistValue(std::string(mode.rawValue())));
    return mode;
}

}  // namespace velora

template <>
struct std::hash<velora::ConnectionMode> {
    std::size_t operator()(velora::ConnectionMode mode) const noexcept { return std::hash<int>()(mode.value()); }
};

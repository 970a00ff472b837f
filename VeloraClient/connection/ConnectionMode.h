#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

private:
    Value value_;
};

}  // namespace velora

template <>
struct std::hash<velora::ConnectionMode> {
    std::size_t operator()(velora::ConnectionMode mode) const noexcept { return std::hash<int>()(mode.value()); }
};

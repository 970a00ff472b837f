#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora::crypto {

// A version-4 (random) UUID. Its text is the 36-character form with upper-case hex digits.
class Uuid {
public:
    using Storage = std::array<std::uint8_t, 16>;

    static Uuid random();
    // The 8-4-4-4-12 hex form, digits of either case; nothing else.
    static std::optional<Uuid> fromText(std::string_view text);

    std::string text() const;
    const Storage& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;

private:
    explicit Uuid(const Storage& bytes) : bytes_(bytes) {}
    Storage bytes_{};
};

}  // namespace velora::crypto

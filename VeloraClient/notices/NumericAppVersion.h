#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// A dotted version of decimal runs, compared run by run as numbers of any length: 1.2, 1.2.0 and
// 01.002 are equal, 1.10 is above 1.9. No run is ever turned into a machine integer.
class NumericAppVersion {
public:
    static constexpr std::size_t maximumLength = 40;

    // At most 40 characters of ASCII digit runs joined by single dots; nothing else.
    static std::optional<NumericAppVersion> make(std::string_view text);

    // Each run without its leading zeros ("0" for a run of zeros only).
    const std::vector<std::string>& parts() const { return parts_; }

    friend bool operator<(const NumericAppVersion& a, const NumericAppVersion& b);
    friend bool operator==(const NumericAppVersion& a, const NumericAppVersion& b) { return !(a < b) && !(b < a); }
    friend std::weak_ordering operator<=>(const NumericAppVersion& a, const NumericAppVersion& b) {
        if (a < b) return std::weak_ordering::less;
        if (b < a) return std::weak_ordering::greater;
        return std::weak_ordering::equivalent;
    }

private:
    explicit NumericAppVersion(std::vector<std::string> parts) : parts_(std::move(parts)) {}

    std::vector<std::string> parts_;
};

}  // namespace velora

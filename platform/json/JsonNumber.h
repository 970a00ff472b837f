#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velora {

// A number as the document wrote it. The text is kept because a double cannot decide whether
// "9223372036854775808" or "1.00000000000000000001" is an exact 64-bit integer.
class JsonNumber {
public:
    explicit JsonNumber(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    // The value when it is an exact integer within the signed 64-bit range ("1", "1.0", "1e2",
    // "0x10"); nullopt otherwise ("1.5", "1e400", "9223372036854775808", "NaN").
    std::optional<std::int64_t> exactInt64() const;

    // The nearest double; infinite beyond its range, NaN for "NaN".
    double toDouble() const;

    // The value in plain decimal notation without exponent or trailing fractional zeros ("12.50"
    // gives "12.5", "1e2" gives "100", "-0.0" gives "0"); nullopt for non-finite numbers and for
    // renderings longer than `maximumDigits`.
    std::optional<std::string> plainDecimal(std::size_t maximumDigits = 400) const;

    friend bool operator==(const JsonNumber&, const JsonNumber&) = default;

private:
    std::string text_;
};

}  // namespace velora

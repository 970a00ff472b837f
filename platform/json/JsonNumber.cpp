#include "platform/json/JsonNumber.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace velora {
namespace {

// |value| = digits x 10^exponent, with no leading or trailing zeros in `digits` (empty for zero).
struct Decimal {
    bool negative = false;
    std::string digits;
    std::int64_t exponent = 0;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The sign, and the text after it.
std::string_view unsigned_part(std::string_view text, bool& negative) {
    negative = !text.empty() && text.front() == '-';
    // Drops one sign at most, since std::from_chars would not accept a leading '+'.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    return text;
}

bool isHex(std::string_view magnitude) {
    // Needs a digit after the prefix; a bare "0x" falls through to decimal(), which refuses it at
    // the x.
    return magnitude.size() > 2 && magnitude[0] == '0' && (magnitude[1] == 'x' || magnitude[1] == 'X');
}

// The hexadecimal magnitude, nullopt beyond 64 bits.
std::optional<std::uint64_t> hexMagnitude(std::string_view magnitude) {
    std::uint64_t value = 0;
    for (const char c : magnitude.substr(2)) {
        const int digit = hexValue(c);
        // Tests before the shift, while the top four bits are still free. Sixteen F digits pass:
        // after fifteen the value equals the limit, and the last one fills all 64 bits.
        if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// nullopt for text that is not a finite decimal number (hexadecimal, Infinity, NaN).
std::optional<Decimal> decimal(std::string_view text) {
    // For example, 1.50e3 gathers digits 150 with two fraction digits, giving exponent 3 - 2 = 1;
    // dropping the trailing zero leaves 15 x 10^2.
    Decimal result;
    std::string_view rest = unsigned_part(text, result.negative);
    if (rest.empty() || isHex(rest)) return std::nullopt;
    std::int64_t fractionDigits = 0;
    bool seenPoint = false;
    bool seenDigit = false;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else if (isDigit(c)) {
            seenDigit = true;
            // A zero is dropped while nothing precedes it but is still counted below: 0.05 becomes
            // digits 5 with exponent -2.
            if (!(result.digits.empty() && c == '0')) result.digits.push_back(c);
            if (seenPoint) ++fractionDigits;
        } else {
            break;
        }
    }
    // Infinity and NaN end here, because the loop stops at their first letter.
    if (!seenDigit) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < rest.size()) {
        if (rest[i] != 'e' && rest[i] != 'E') return std::nullopt;
        ++i;
        bool negativeExponent = false;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negativeExponent = rest[i++] == '-';
        if (i == rest.size()) return std::nullopt;
        // Saturates far beyond any exponent that could still matter for the callers' limits.
        constexpr std::int64_t saturation = 1'000'000'000'000;
        for (; i < rest.size(); ++i) {
            if (!isDigit(rest[i])) return std::nullopt;
            // Capping at every step keeps the product below about 10^13, so a long exponent cannot
            // overflow the integer.
            exponent = std::min(saturation, exponent * 10 + (rest[i] - '0'));
        }
        if (negativeExponent) exponent = -exponent;
    }
    // Digits were gathered without leading zeros; leading zeros of the fraction still count in
    // fractionDigits, which is what the exponent needs.
    result.exponent = exponent - fractionDigits;
    // Without trailing zeros, a negative exponent means a real fraction: 1.0 becomes 1 x 10^0 and
    // counts as whole. exactInt64() depends on this.
    while (!result.digits.empty() && result.digits.back() == '0') {
        result.digits.pop_back();
        ++result.exponent;
    }
    if (result.digits.empty()) result.exponent = 0;
    return result;
}

}  // namespace

// Gives a value only when the number is whole and fits, so 1.5e1 yields 15 while 1.5 and 1e19
// yield nullopt.
std::optional<std::int64_t> JsonNumber::exactInt64() const {
    bool negative = false;
    const std::string_view magnitude = unsigned_part(text_, negative);
    std::uint64_t value = 0;
    if (isHex(magnitude)) {
        const auto hex = hexMagnitude(magnitude);
        if (!hex) return std::nullopt;
        value = *hex;
    } else {
        const auto parsed = decimal(text_);
        if (!parsed) return std::nullopt;
        if (parsed->digits.empty()) return 0;
        // The largest 64-bit unsigned value has 20 digits. Checking the length first also keeps a
        // huge exponent from building a huge string of zeros.
        if (parsed->exponent < 0 || static_cast<std::int64_t>(parsed->digits.size()) + parsed->exponent > 20) {
            return std::nullopt;
        }
        const std::string whole = parsed->digits + std::string(static_cast<std::size_t>(parsed->exponent), '0');
        const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
        // Twenty digits can still exceed 64 bits, and from_chars reports that as an error.
        if (error != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
    }
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (value > limit + 1) return std::nullopt;
        // The minimum's magnitude, 2^63, has no positive int64 counterpart to negate, so it is
        // returned directly.
        return value == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    }
    if (value > limit) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

double JsonNumber::toDouble() const {
    bool negative = false;
    const std::string_view magnitude = unsigned_part(text_, negative);
    double value = 0;
    if (magnitude == "Infinity") {
        value = std::numeric_limits<double>::infinity();
    } else if (magnitude == "NaN") {
        return std::numeric_limits<double>::quiet_NaN();
    } else if (isHex(magnitude)) {
        // Summing in a double has no 64-bit limit, unlike hexMagnitude(), but large values may be
        // rounded.
        for (const char c : magnitude.substr(2)) value = value * 16 + hexValue(c);
    } else {
        const auto [end, error] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
        if (error == std::errc::result_out_of_range) {
            // from_chars leaves the value alone: tell an overflow from an underflow by the exponent.
            const auto parsed = decimal(magnitude);
            value = parsed && parsed->exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        }
        (void)end;
    }
    // The sign goes on last, so "-0" gives negative zero and "-Infinity" negative infinity.
    return negative ? -value : value;
}

// Writes the number without an exponent, or returns nullopt if decimal text would be wider than
// maximumDigits; the sign is not counted.
std::optional<std::string> JsonNumber::plainDecimal(std::size_t maximumDigits) const {
    bool negative = false;
    const std::string_view magnitude = unsigned_part(text_, negative);
    if (isHex(magnitude)) {
        const auto hex = hexMagnitude(magnitude);
        if (!hex) return std::nullopt;
        const std::string digits = std::to_string(*hex);
        // Zero loses its sign here, as it does in the decimal branch below.
        return (negative && *hex != 0 ? "-" : "") + digits;
    }
    const auto parsed = decimal(text_);
    if (!parsed) return std::nullopt;
    if (parsed->digits.empty()) return "0";
    const auto length = static_cast<std::int64_t>(parsed->digits.size());
    const std::int64_t width =
        parsed->exponent >= 0 ? length + parsed->exponent : std::max(length, -parsed->exponent) + 1;
    // Tested before any zeros are appended, so 1e1000000 is refused without building the string.
    // For 0.05 the width is max(1, 2) + 1 = 3.
    if (width > static_cast<std::int64_t>(maximumDigits)) return std::nullopt;
    std::string out = parsed->negative ? "-" : "";
    if (parsed->exponent >= 0) {
        out += parsed->digits;
        out.append(static_cast<std::size_t>(parsed->exponent), '0');
    } else if (const std::int64_t point = length + parsed->exponent; point > 0) {
        // The point falls inside the digits: 12345 with exponent -2 gives point 3 and the text
        // 123.45.
        out += parsed->digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += parsed->digits.substr(static_cast<std::size_t>(point));
    } else {
        out += "0.";
        // The point falls before the digits: 5 with exponent -2 gives point -1, so one zero is
        // added and the text is 0.05.
        out.append(static_cast<std::size_t>(-point), '0');
        out += parsed->digits;
    }
    return out;
}

}  // namespace velora

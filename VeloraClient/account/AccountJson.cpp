/*
 * Converts loosely typed JSON values to C++ strings and integers. The readings share no state and
 * work on one value at a time. Most answer an unsuitable value with an empty optional, while
 * `parse` and `optionalString` throw, so a caller has to handle both outcomes.
 */
#include "VeloraClient/account/AccountJson.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/json/JsonError.h"
#include "platform/json/JsonReader.h"

namespace velora::AccountJson {

JsonValue parse(std::string_view text, std::size_t maximumBytes) {
    try {
        return JsonReader::read(text, JsonSyntax::strict, maximumBytes);
    } catch (const JsonError& error) {
        throw JsonError(error.kind(), "the document is not JSON");
    }
}

std::optional<std::string> lenientText(const JsonValue& value) {
    if (const auto* text = value.ifString()) return *text;
    if (const auto* number = value.ifNumber()) {
        // A fraction or a value outside the 64-bit range is not rounded; it falls through to
        // nothing.
        if (const auto whole = number->exactInt64()) return std::to_string(*whole);
    }
    return std::nullopt;
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    // Just one sign comes off: "+-5" then fails the digit check, and a lone "-" is left empty and
    // refused.
    if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        // The negative side reaches one further: 9223372036854775808 is refused as a positive, but
        // with "-" it is the minimum, returned as a constant because its magnitude does not fit
        // the signed type.
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> plainDecimal(const JsonValue& value) {
    const auto* number = value.ifNumber();
    return number ? number->plainDecimal() : std::nullopt;
}

std::optional<std::int64_t> integerLiteral(const JsonValue& value) {
    const auto* number = value.ifNumber();
    // Judged by spelling: "5.0" and "1e3" are refused although their values are whole.
    if (!number || number->text().find_first_of(".eE") != std::string::npos) return std::nullopt;
    return number->exactInt64();
}

std::optional<std::string> optionalString(const JsonValue& object, std::string_view key) {
    const JsonValue* value = object.find(key);
    if (!value || value->isNull()) return std::nullopt;
    return value->string();
}

}  // namespace velora::AccountJson

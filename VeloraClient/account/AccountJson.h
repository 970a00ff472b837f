#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/JsonValue.h"

// Lenient readings of the account API's JSON values.
namespace velora::AccountJson {

// The document through the JSON reader; JsonError for one that cannot be read. The error keeps its
// kind but not its text, which quotes the document where it broke: passwords, tokens and node
// credentials.
JsonValue parse(std::string_view text, std::size_t maximumBytes);

// A string unchanged, or a number whose value is a whole number within the signed 64-bit range
// in plain decimal; nothing for anything else.
std::optional<std::string> lenientText(const JsonValue& value);

// An optional "+" or "-" and ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text);

// Any JSON number in plain decimal notation, exactly as written: no exponent, no trailing zeros
// after the point.
std::optional<std::string> plainDecimal(const JsonValue& value);

// A number written as an integer (no point, no exponent) within the signed 64-bit range.
std::optional<std::int64_t> integerLiteral(const JsonValue& value);

// A string or null member of an object; nothing when absent or null, JsonError(typeMismatch) for
// any other value.
std::optional<std::string> optionalString(const JsonValue& object, std::string_view key);

}  // namespace velora::AccountJson

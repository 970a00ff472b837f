#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Lenient readings of the account API's JSON values.
namespace velora::AccountJson {

// The document through the JSON reader. A parse error keeps its kind but not its text, which
// quotes the document where it broke: passwords, tokens and node credentials.
nlohmann::json parse(std::string_view text, std::size_t maximumBytes);

// A string unchanged, or a number whose value is a whole number within the signed 64-bit range
// in plain decimal; nothing for anything else.
std::optional<std::string> lenientText(const nlohmann::json& value);

// An optional "+" or "-" and ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text);

// Any JSON number in plain decimal notation: no exponent, no trailing zeros after the point.
std::optional<std::string> plainDecimal(const nlohmann::json& value);

// The member `key` of an object, or nullptr.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

}  // namespace velora::AccountJson

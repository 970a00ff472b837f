#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/JsonSyntax.h"
#include "platform/json/JsonValue.h"

namespace velora::JsonReader {

// Deeper documents are refused so that no input can exhaust the stack of the code that later
// serialises, compares or walks the tree recursively.
inline constexpr std::size_t maximumDepth = 64;

// The one way outside JSON enters the programs. Reads `text` as strict JSON or as JSON5 into one
// tree that keeps each number's text. Throws JsonError (dataCorrupted) for text that is not a
// document of that syntax (invalid UTF-8 included), for text longer than `maximumBytes`, and for
// more than `maximumDepth` nested arrays and objects. A later duplicate key replaces an earlier one.
JsonValue read(std::string_view text, JsonSyntax syntax, std::size_t maximumBytes);

// Parses `text` with nlohmann-json's default behaviour (strict JSON, integers and reals kept
// apart), for code that works on nlohmann trees. Throws nlohmann::json::parse_error for text that
// is not JSON, for text longer than `maximumBytes` and for more than `maximumDepth` nested arrays
// and objects; a number beyond the range of a double is the reader's out_of_range error. Callers
// catch nlohmann::json::exception for all of them.
nlohmann::json parse(std::string_view text, std::size_t maximumBytes);

}  // namespace velora::JsonReader

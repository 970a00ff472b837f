#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora::JsonReader {

// Deeper documents are refused so that no input can exhaust the stack of the code that later
// serialises, compares or walks the tree recursively.
inline constexpr std::size_t maximumDepth = 64;

// The one way outside JSON enters the program. Parses `text` with nlohmann-json's default
// behaviour (strict JSON, integers and reals kept apart). Throws nlohmann::json::parse_error for
// text that is not JSON, for text longer than `maximumBytes` and for more than `maximumDepth`
// nested arrays and objects; a number beyond the range of a double is the reader's
// out_of_range error. Callers catch nlohmann::json::exception for all of them.
nlohmann::json parse(std::string_view text, std::size_t maximumBytes);

}  // namespace velora::JsonReader

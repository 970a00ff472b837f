#pragma once

#include <string_view>

#include "platform/json/JsonValue.h"

namespace velora::Json5Reader {

// Reads a JSON5 document (https://spec.json5.org) into the tree of the strict reader. Refuses
// invalid UTF-8 anywhere, lone surrogate escapes and more than JsonReader::maximumDepth nested
// arrays and objects, throwing JsonError (dataCorrupted) with the byte offset of the fault. The
// recursion never goes deeper than that limit and nothing is read past the end of `text`.
JsonValue read(std::string_view text);

}  // namespace velora::Json5Reader

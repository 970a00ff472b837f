#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

namespace velora::crypto {

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(ByteView data);
// The same, appended to `out` (a large text is then built without a second copy).
void base64Append(ByteView data, std::string& out);

// Accepts only what base64Encode produces: the standard alphabet, no white space or line breaks,
// a length that is a multiple of 4, and "=" only as the one or two final padding characters.
std::optional<Bytes> base64DecodeStrict(std::string_view text);

}  // namespace velora::crypto

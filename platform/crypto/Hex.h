#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

namespace velora::crypto {

// 0-15 for a hex digit of either case, -1 for any other character.
int hexDigitValue(char c);

// Two lower-case hex digits per byte.
std::string hexEncodeLower(ByteView bytes);

// Pairs of hex digits of either case; no value for an odd length or any other character.
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace velora::crypto

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velora::url {

// Every UTF-8 byte of a code point outside `allowed` as "%" and two upper-case hex digits.
// Invalid UTF-8 sequences are encoded byte by byte.
std::string percentEncode(std::string_view utf8, const std::function<bool(char32_t)>& allowed);

// Letters, marks and digits of any script (general categories L, M, N) and "-._~".
bool isUnreservedOrAlphanumeric(char32_t codePoint);

// Every "%" followed by two hex digits replaced by its byte. No value for a "%" without two hex
// digits after it, or when the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace velora::url

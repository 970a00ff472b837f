#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velora::unicode {

// "White space and line breaks": the code points with ICU's White_Space property.
bool isWhiteSpace(char32_t codePoint);

// Letters, marks and digits of any script (general categories L, M and N).
bool isLetterMarkOrNumber(char32_t codePoint);

// The code point that starts at `index`, moving `index` past it; a negative value for an invalid
// sequence (then `index` moves past the bytes that make it up). `index` must be inside `utf8`.
std::int32_t nextCodePoint(std::string_view utf8, std::size_t& index);

// Whether `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool isValidUtf8(std::string_view bytes);

// The text without White_Space at either end. Invalid UTF-8 is kept as it is.
std::string trimWhiteSpace(std::string_view utf8);

// The text with every White_Space code point removed, wherever it stands.
std::string removeWhiteSpace(std::string_view utf8);

// The text with A-Z lowered; every other byte, UTF-8 included, is kept (schemes, hosts, suffixes).
std::string lowerAscii(std::string text);

// The pieces between line breaks (LF, CR, CR LF as one break, VT, FF, NEL, LS, PS), empty pieces
// dropped. The pieces view `utf8`.
std::vector<std::string_view> nonEmptyLines(std::string_view utf8);

}  // namespace velora::unicode

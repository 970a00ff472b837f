#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace velora::unicode {

// Texts are UTF-8. Invalid sequences count as U+FFFD wherever a text is decoded, so no input
// fails; functions that return text return valid UTF-8.

// The number of user-perceived characters (extended grapheme clusters). Counting stops once it
// exceeds `stopAfter`, which bounds the work for callers that only compare against a limit.
std::size_t graphemeCount(std::string_view utf8, std::size_t stopAfter = std::numeric_limits<std::size_t>::max());

// The first / last `count` grapheme clusters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view utf8, std::size_t count);
std::string graphemeSuffix(std::string_view utf8, std::size_t count);

// Full Unicode lower-casing with the root locale ("ẞ" and "İ" map to more than one code point).
std::string toLowerFull(std::string_view utf8);

// True for code points of the general category Zs (space separators).
bool isSpaceSeparator(char32_t codePoint);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// Whether `utf8` contains a match of the ICU regular expression `pattern`; anchor the pattern
// with \A and \z to test the whole text. A pattern ICU cannot compile matches nothing.
bool matches(std::string_view pattern, std::string_view utf8);

// The text without the code points at either end for which `strip` holds.
std::string trimmed(std::string_view utf8, const std::function<bool(char32_t)>& strip);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void appendUtf8(std::string& out, char32_t codePoint);

// The pieces of the text between newline characters (U+000A-U+000D, U+0085, U+2028, U+2029). Every
// such character ends a piece, so CR LF leaves an empty piece between them; "" gives one piece.
std::vector<std::string_view> splitAtNewlines(std::string_view utf8);

// An RFC 3339 date-time without fractional seconds: "YYYY-MM-DDThh:mm:ss" then "Z" or "+hh:mm" /
// "-hh:mm", with a day that exists in its month and year.
bool isInternetDateTime(std::string_view text);

// ECMAScript 5.1 identifier names: a start is a letter (Lu, Ll, Lt, Lm, Lo, Nl), "$" or "_"; a
// later character may also be a mark (Mn, Mc), a decimal digit, a connector (Pc), ZWNJ or ZWJ.
bool isIdentifierStart(char32_t codePoint);
bool isIdentifierPart(char32_t codePoint);

}  // namespace velora::unicode

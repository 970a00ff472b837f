#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace velora::unicode {

// Texts are UTF-8. Invalid sequences count as U+FFFD wherever a text is decoded, so no input
// fails; functions that return text return valid UTF-8.

// The number of user-perceived characters (extended grapheme clusters). Counting stops once it
// exceeds `stopAfter`, which bounds the work for callers that only compare against a limit.
std::size_t graphemeCount(std::string_view utf8,
                          std::size_t stopAfter = std::numeric_limits<std::size_t>::max());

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

}  // namespace velora::unicode

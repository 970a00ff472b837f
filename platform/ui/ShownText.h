#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velora::ui {

// Titles, labels, button titles and tool tips show at most this many grapheme clusters: laying
// out a megabyte-long title freezes the toolkit for seconds, and such texts arrive from outside.
inline constexpr std::size_t shownTextLimit = 1000;

// The text as shown: unchanged up to the limit (invalid UTF-8 as U+FFFD), else its first
// `shownTextLimit` clusters and "…".
std::string shownText(std::string_view text);

}  // namespace velora::ui

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velora::terminal {

// The longest line either reader accepts; a longer one is a failed read.
inline constexpr std::size_t lineCap = 65'536;

// One line of standard input without its "\n" (and a "\r" right before it); a last line without
// "\n" still counts. None at end of input before any byte, on a read error, or past `cap`.
std::optional<std::string> readLine(std::size_t cap = lineCap);

// The same from the controlling terminal with echo off, after writing `prompt` to the terminal
// (never to standard output). None without a terminal or at end of input. The terminal's settings
// are restored on every way out, a terminating signal during the read included.
std::optional<std::string> readSecret(std::string_view prompt, std::size_t cap = lineCap);

}  // namespace velora::terminal

#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Turns the start-up logs of a supervisor folder into a short user message with an error code.
namespace velora::CoreDiagnostics {

// How much of each log is read.
inline constexpr std::size_t logPrefixBytes = 65'536;

// The message for the first known failure found in `log` (letter case ignored), or none.
std::optional<std::string> startupMessage(std::string_view log);

// The message found in "core.log", else in "supervisor.log" of `folder`. A file that is missing,
// unreadable or whose first bytes are not UTF-8 counts as no message. Never fails.
std::optional<std::string> readStartupMessage(const std::filesystem::path& folder);

}  // namespace velora::CoreDiagnostics

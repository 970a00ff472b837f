#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

namespace velora::DiagnosticLogSnapshot {

// Reads one log file by name; nothing when it does not exist.
using FileReader = std::function<std::optional<Bytes>(std::string_view filename)>;

// The newest stored lines that fit into `limit` bytes, oldest first, headed by the device line
// when it fits; exactly as stored, nothing decrypted. Unfinished last lines, lines that cannot be
// sealed rows and the file copy of the device line are passed over without cost. Nothing when
// there is neither a device line nor a line to send. Read failures pass through unchanged.
std::optional<std::string> collect(const std::optional<std::string>& deviceLine, const FileReader& read,
                                   std::int64_t limit);

}  // namespace velora::DiagnosticLogSnapshot

#pragma once

#include <optional>
#include <string_view>

namespace velora {

enum class LegacyOperation { start, stop, status };

// "start", "stop", "status".
std::string_view rawValue(LegacyOperation operation);
// No value for any other text.
std::optional<LegacyOperation> legacyOperation(std::string_view rawValue);

}  // namespace velora

#pragma once

#include <filesystem>
#include <optional>

// The documents the application carries in its resource bundle "VeloraClient_VeloraClient.bundle",
// looked up afresh at every call: first in the application's resources folder, then directly in the
// application folder. Whether the file can be read is left to the caller.
namespace velora::ClientResources {

inline constexpr const char* bundleName = "VeloraClient_VeloraClient.bundle";

// DomainConfiguration/s.json
std::optional<std::filesystem::path> domainConfigurationURL();

// RoutingRules/routing-rules.json
std::optional<std::filesystem::path> routingRulesURL();

}  // namespace velora::ClientResources

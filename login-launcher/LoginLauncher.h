#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The login item's one decision: which application to open at login, if any.
namespace velora::LoginLauncher {

inline constexpr std::string_view applicationIdentifier = "com.tesmora.mac";
inline constexpr std::string_view launchArgument = "--launch-at-login";

using IdentifierOf = std::function<std::optional<std::string>(const std::filesystem::path& bundleFolder)>;
using IsRunning = std::function<bool(std::string_view bundleIdentifier)>;

// The application four folders above the launcher's own bundle, when it is the client's bundle
// (tested first), its folder ends in ".app" and it is not running (tested last); none otherwise.
std::optional<std::filesystem::path> applicationToOpen(const std::filesystem::path& ownBundleFolder,
                                                       const IdentifierOf& identifierOf, const IsRunning& isRunning);

}  // namespace velora::LoginLauncher

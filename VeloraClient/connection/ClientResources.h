#pragma once

#include <filesystem>
#include <optional>

// Where the application finds what it carries.
namespace velora::ClientResources {

// The resource bundle holding the core, inside the application's resources folder.
inline constexpr std::string_view resourceBundleName = "VeloraClient_VeloraClient.bundle";

// The core program: "sing-box-x86_64", then "sing-box", in the "Core" folder of the resource bundle
// in the main bundle's resources folder, then of the one directly in the main bundle's folder (a
// run from the build folder). Only existence is tested.
std::optional<std::filesystem::path> coreURL();
std::optional<std::filesystem::path> coreURL(const std::filesystem::path& bundleFolder);

// The main bundle's "Contents/Resources" when it is a folder.
std::optional<std::filesystem::path> resourcesFolder(const std::filesystem::path& bundleFolder);

// The bundle's main executable, "Contents/MacOS/<CFBundleExecutable>"; none without that key.
std::optional<std::filesystem::path> mainExecutable(const std::filesystem::path& bundleFolder);

// The helper copy the application carries.
std::filesystem::path helperCopy(const std::filesystem::path& bundleFolder);

}  // namespace velora::ClientResources

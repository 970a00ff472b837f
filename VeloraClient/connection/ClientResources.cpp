/*
 * Builds paths inside an application bundle from the bundle's folder. The core lookup and
 * resourcesFolder test the disk and return nothing when the item is absent, while mainExecutable
 * and helperCopy only join names, so their result may not exist.
 */
#include "VeloraClient/connection/ClientResources.h"

#include <system_error>

#include "platform/bundle/Bundle.h"

namespace velora::ClientResources {

namespace fs = std::filesystem;

namespace {

// The error_code overloads make a disk error count as "not there" instead of throwing, so the
// search goes on to the next name or place.
std::optional<fs::path> coreIn(const fs::path& resourceBundle) {
    std::error_code error;
    if (!fs::is_directory(resourceBundle, error)) return std::nullopt;
    for (const char* name : {"sing-box-x86_64", "sing-box"}) {
        fs::path candidate = resourceBundle / "Core" / name;
        if (fs::exists(candidate, error)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> resourcesFolder(const fs::path& bundleFolder) {
    std::error_code error;
    fs::path folder = bundleFolder / "Contents" / "Resources";
    if (!fs::is_directory(folder, error)) return std::nullopt;
    return folder;
}

std::optional<fs::path> coreURL(const fs::path& bundleFolder) {
    if (auto resources = resourcesFolder(bundleFolder)) {
        if (auto core = coreIn(*resources / resourceBundleName)) return core;
    }
    return coreIn(bundleFolder / resourceBundleName);
}

std::optional<fs::path> coreURL() {
    return coreURL(bundle::mainBundle()->folder());
}

std::optional<fs::path> mainExecutable(const fs::path& bundleFolder) {
    bundle::Bundle application(bundleFolder);
    auto name = application.infoValue("CFBundleExecutable");
    const std::string* text = name ? name->as<std::string>() : nullptr;
    // Joining an absolute name replaces the whole path: "/bin/x" would give "/bin/x", not a file
    // under "MacOS". Hence a name with a slash counts as none.
    if (!text || text->empty() || text->find('/') != std::string::npos) return std::nullopt;
    return bundleFolder / "Contents" / "MacOS" / *text;
}

fs::path helperCopy(const fs::path& bundleFolder) {
    return bundleFolder / "Contents" / "Library" / "Helpers" / "VeloraHelper";
}

}  // namespace velora::ClientResources

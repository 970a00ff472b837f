/*
 * Finds the enclosing application from the launcher's path alone, then lets the two
 * caller-supplied lookups and the extension rule it out.
 */
#include "login-launcher/LoginLauncher.h"

namespace velora::LoginLauncher {

std::optional<std::filesystem::path> applicationToOpen(const std::filesystem::path& ownBundleFolder,
                                                       const IdentifierOf& identifierOf, const IsRunning& isRunning) {
    // The launcher bundle, "LoginItems", "Library" and "Contents".
    std::filesystem::path application = ownBundleFolder;
    // At the root, parent_path returns the root again, so a shallow path ends there.
    for (int level = 0; level < 4; ++level) application = application.parent_path();
    if (identifierOf(application) != std::optional<std::string>(applicationIdentifier)) return std::nullopt;
    if (application.extension() != ".app") return std::nullopt;
    if (isRunning(applicationIdentifier)) return std::nullopt;
    return application;
}

}  // namespace velora::LoginLauncher

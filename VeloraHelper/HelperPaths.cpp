/*
 * Computes each location on every call by joining the stored root with one fixed name through
 * files::resolve; nothing is cached, and no call must come before another. The run folder and the
 * journal take their names from the class's own constants, the others from HelperConstants.
 */
#include "VeloraHelper/HelperPaths.h"

#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "platform/files/Files.h"

namespace velora {

std::filesystem::path HelperPaths::helperFolder() const {
    return files::resolve(root_, HelperConstants::directory);
}

std::filesystem::path HelperPaths::policyFile() const {
    return files::resolve(root_, HelperConstants::manifest);
}

std::filesystem::path HelperPaths::core() const {
    return files::resolve(root_, HelperConstants::core);
}

std::filesystem::path HelperPaths::legacySocket() const {
    return files::resolve(root_, HelperConstants::legacySocket);
}

std::filesystem::path HelperPaths::xpcEndpoint() const {
    return files::resolve(root_, HelperConstants::xpcEndpoint);
}

std::filesystem::path HelperPaths::runRoot() const {
    return files::resolve(root_, runRootPath);
}

std::filesystem::path HelperPaths::journal() const {
    return files::resolve(root_, journalPath);
}

std::filesystem::path HelperPaths::socketFolder() const {
    // Taken from the legacy socket alone, so both sockets' constants must keep the same parent.
    return legacySocket().parent_path();
}

}  // namespace velora

#include "VeloraShared/LegacyRPC/LegacyPeerIdentity.h"

#include <unistd.h>

#include <filesystem>

#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/InstalledProgram.h"
#include "platform/codesign/Requirement.h"
#include "platform/files/Files.h"
#include "platform/socket/LocalAddress.h"
#include "platform/socket/PeerProcess.h"

namespace velora::LegacyPeerIdentity {

namespace {

// The peer is the installed service when its socket is the installation's, in a folder only root
// may change, and the same installation's helper folder holds the required program.
bool installedServiceSatisfies(int socket, const codesign::Requirement& requirement) {
    const auto path = socket::peerPath(socket);
    if (!path) return false;
    // The address the server bound may be a temporary name beside the socket's, renamed since.
    const std::filesystem::path folder = std::filesystem::path(*path).parent_path();
    const std::filesystem::path socketName = std::filesystem::path(HelperConstants::legacySocket).filename();
    const auto root = files::systemRootOf(folder / socketName, HelperConstants::legacySocket);
    if (!root || !files::isProtectedFolder(folder)) return false;
    const std::filesystem::path program = std::filesystem::path(HelperConstants::executable).filename();
    return codesign::openInstalledProgram(files::resolve(*root, HelperConstants::directory), program, requirement)
        .has_value();
}

}  // namespace

void validate(int socket, uid_t uid, const std::string& requirement) {
    validate(socket, uid, codesign::Requirement::parse(requirement));
}

void validate(int socket, uid_t uid, const std::optional<codesign::Requirement>& required) {
    const auto peer = socket::PeerProcess::of(socket);
    if (!peer || peer->effectiveUID() != uid) throw LegacyRPCError(LegacyRPCError::identity);
    if (!required) throw LegacyRPCError(LegacyRPCError::identity);

    if (::geteuid() != 0 && peer->effectiveUID() == 0) {
        if (!peer->isAlive() || !installedServiceSatisfies(socket, *required)) {
            throw LegacyRPCError(LegacyRPCError::identity);
        }
        return;
    }
    const auto image = peer->openImage();
    if (!image || !codesign::satisfies(image->get(), *required)) throw LegacyRPCError(LegacyRPCError::identity);
}

}  // namespace velora::LegacyPeerIdentity

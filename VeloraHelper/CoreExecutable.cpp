/*
 * Opens the core program in the helper folder and returns its descriptor if it meets the code
 * requirement; without a requirement, nothing is opened.
 */
#include "VeloraHelper/CoreExecutable.h"

#include "VeloraHelper/HelperPaths.h"
#include "platform/codesign/InstalledProgram.h"

namespace velora {

std::optional<UniqueFd> openVerifiedCore(const HelperPaths& paths,
                                         const std::optional<codesign::Requirement>& requirement) {
    if (!requirement) return std::nullopt;
    return codesign::openInstalledProgram(paths.helperFolder(), paths.core().filename(), *requirement);
}

}  // namespace velora

#pragma once

#include <filesystem>

#include "VeloraClient/connection/VPNController.h"

namespace velora::testing {

// A session controller's dependencies for the real helper under `systemRoot` with the stand-in
// core: documents of the mode's inbounds and one fixed outbound, free loopback ports, the system
// proxy looked at under the root, routes taken as up.
VPNController::Dependencies standInSessionDependencies(const std::filesystem::path& systemRoot);

}  // namespace velora::testing

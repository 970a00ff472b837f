#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/shell/ShellParts.h"
#include "runtime/MainExecutor.h"

// The product's shell parts: the shared instances of the run.
namespace velora::ProductShell {

// The run's one session controller, made on first use and never released.
std::shared_ptr<VPNController> vpn(MainExecutor& executor);

ShellParts parts(MainExecutor& executor, std::vector<std::string> arguments);

// "<PRETTY_NAME of os-release>; Linux <kernel release>".
std::string operatingSystemVersion();

}  // namespace velora::ProductShell

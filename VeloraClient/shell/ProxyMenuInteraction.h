#pragma once

#include <functional>
#include <optional>

#include "VeloraClient/connection/ConnectionMode.h"
#include "VeloraClient/shell/ProxyMenuChoice.h"
#include "runtime/Task.h"

// The order of a proxy-mode choice: a running session in another mode is stopped before the new
// one starts, never the reverse; the same mode is left alone; a start is dropped once the choice
// is no longer current or the stop failed.
namespace velora::ProxyMenuInteraction {

Task<void> apply(ProxyMenuChoice choice, std::optional<ConnectionMode> activeMode, std::function<bool()> isCurrent,
                 std::function<Task<bool>()> stop, std::function<Task<void>(ConnectionMode)> start);

}  // namespace velora::ProxyMenuInteraction

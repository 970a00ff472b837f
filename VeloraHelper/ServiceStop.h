#pragma once

#include <chrono>
#include <string_view>

namespace velora {

// The service's stop (`VeloraHelper --stop <pid>`, the unit's ExecStop): asks the running helper
// to stop with SIGTERM and returns once it has ended. The service manager signals the rest of the
// unit's group only after this, so the helper ends its core itself, in its own order, as when a
// client stops; when the helper dies any other way, the manager signals the core at once and it
// puts its own routing back. Gives the exit status: 0 when the helper has ended (or none was
// given or is running), 1 when it is still running at `bound` or cannot be signalled.
int stopService(std::string_view pid, std::chrono::milliseconds bound);

}  // namespace velora

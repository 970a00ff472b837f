#pragma once

#include "VeloraHelper/DaemonOptions.h"

namespace velora {

// The daemon's life after its options are known: the start-up checks, the core manager (whose
// queue first recovers settings a dead run left behind), SIGTERM handling and the transport, then
// service for good. It never returns: every end is an exit with status 0 or 1, and it prints nothing.
[[noreturn]] void runHelperDaemon(const DaemonOptions& options);

}  // namespace velora

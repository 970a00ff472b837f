#pragma once

#include "VeloraHelper/ServiceStop.h"

namespace velora::testing {

// Whether a service's stop run from this process can place the processes it starts: not where this
// process is in no group of the service manager's that tells a unit (at the root of the one
// hierarchy there is, as in a container of its own), where such a stop fails without a signal.
inline bool stopCanPlaceThisProcess() {
    const auto own = readCgroupFile("self");
    return sameServiceGroup(own, own);
}

inline constexpr const char* stopCannotPlaceThisProcess =
    "this process is in no group of the service manager's that a stop could place";

}  // namespace velora::testing

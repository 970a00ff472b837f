#pragma once

#include "VeloraClient/shell/tests/TrayDesktop.h"

namespace velora::testing {

// One desktop for the whole benchmark program: GLib keeps the session connection of the first bus
// for the process's life, and ends the process when that bus goes away.
inline TrayDesktop& benchDesktop() {
    static auto* const desktop = new TrayDesktop();
    return *desktop;
}

}  // namespace velora::testing

#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/ui/Application.h"

namespace velora {

// Entry points the platform calls (actions, delegate methods, sheet and timer callbacks) run on the
// main thread only; anything else is a fault of the caller, stopped before it touches a window.
inline void assertMainThread(const char* caller) {
    if (ui::Application::shared().isMainThread()) return;
    std::fprintf(stderr, "%s called off the main thread\n", caller);
    std::abort();
}

}  // namespace velora

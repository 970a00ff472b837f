/*
 * Asks the shared Application whether this is its main thread and, if not, reports the caller on
 * stderr before aborting.
 */
#include "platform/ui/MainThread.h"

#include <cstdio>
#include <cstdlib>

#include "platform/ui/Application.h"

namespace velora::ui {

void assertMainThread(const char* function, const char* file, int line) {
    if (Application::shared().isMainThread()) return;
    std::fprintf(stderr, "ui: %s (%s:%d) called off the main thread\n", function, file, line);
    std::abort();
}

}  // namespace velora::ui

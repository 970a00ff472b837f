#include "platform/ui/MainThread.h"

#include <cstdio>
#include <cstdlib>

#include "platform/ui/Application.h"

namespace velora::ui {

void assertMainThread(std::source_location caller) {
    if (Application::shared().isMainThread()) return;
    std::fprintf(stderr, "ui: %s (%s:%u) called off the main thread\n", caller.function_name(), caller.file_name(),
                 static_cast<unsigned>(caller.line()));
    std::abort();
}

}  // namespace velora::ui

#pragma once

#include <source_location>

namespace velora::ui {

// Opens every entry point the platform calls (actions, delegate methods, sheet, alert, timer and
// web-view callbacks): aborts with a message naming the caller when it runs on another thread than
// the one running the application's main executor.
void assertMainThread(std::source_location caller = std::source_location::current());

}  // namespace velora::ui

#pragma once

namespace velora::ui {

// Opens every entry point the platform calls (actions, delegate methods, sheet, alert, timer and
// web-view callbacks): aborts with a message naming the caller when it runs on another thread than
// the one running the application's main executor. The defaults are evaluated where it is called;
// a callback without a useful function name passes its own.
void assertMainThread(const char* function = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
                      int line = __builtin_LINE());

}  // namespace velora::ui

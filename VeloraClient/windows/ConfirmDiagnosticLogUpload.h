#pragma once

#include <functional>

#include "platform/ui/Window.h"

namespace velora {

// Asks in a sheet on the window before a diagnostic-log upload; `onConfirm` runs only for the first
// button. Nothing happens for a hidden window or one that shows a sheet.
void confirmDiagnosticLogUpload(ui::Window& window, std::function<void()> onConfirm);

}  // namespace velora

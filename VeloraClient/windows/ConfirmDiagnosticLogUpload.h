#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Alert.h"
#include "platform/ui/Window.h"

namespace velora {

// Whether the window shows a sheet: a window attached to it, or the alert its owner last began on it.
bool hasSheet(const ui::Window& window, const std::shared_ptr<ui::Alert>& ownAlert);

// Asks in a sheet on the window before a diagnostic-log upload; `onConfirm` runs only for the first
// button. Nothing happens for a hidden window or one that shows a sheet. Returns the alert begun
// (the owner keeps it to know the window has a sheet), or null.
std::shared_ptr<ui::Alert> confirmDiagnosticLogUpload(ui::Window& window, const std::shared_ptr<ui::Alert>& ownAlert,
                                                      std::function<void()> onConfirm);

}  // namespace velora

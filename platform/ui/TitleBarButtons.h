#pragma once

#include <string>
#include <string_view>

#include "platform/ui/Window.h"

namespace velora::ui {

// The title-bar buttons of a window of that style where the desktop puts them: its button layout
// (GTK's "gtk-decoration-layout", "<left>:<right>", names separated by commas) with only the
// buttons the window has: "close" when closable, "minimize" when miniaturizable, "maximize" when
// resizable. The application menu and icon are dropped; unknown names too.
std::string titleBarButtons(std::string_view desktopLayout, const WindowStyle& style);

}  // namespace velora::ui

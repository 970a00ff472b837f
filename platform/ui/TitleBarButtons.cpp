/*
 * Reduces the desktop's button layout to the buttons the window's style allows, handling each side
 * of the colon by itself and keeping the desktop's order.
 */
#include "platform/ui/TitleBarButtons.h"

namespace velora::ui {

std::string titleBarButtons(std::string_view desktopLayout, const WindowStyle& style) {
    auto keep = [&](std::string_view side) {
        std::string kept;
        while (!side.empty()) {
            const auto comma = side.find(',');
            const std::string_view name = side.substr(0, comma);
            side = comma == std::string_view::npos ? std::string_view() : side.substr(comma + 1);
            const bool has = (name == "close" && style.closable) || (name == "minimize" && style.miniaturizable) ||
                             (name == "maximize" && style.resizable);
            if (has) kept += (kept.empty() ? "" : ",") + std::string(name);
        }
        return kept;
    };
    const auto colon = desktopLayout.find(':');
    // Without a colon everything counts as the left side: "close,menu" for a closable window gives
    // "close:".
    if (colon == std::string_view::npos) return keep(desktopLayout) + ":";
    return keep(desktopLayout.substr(0, colon)) + ":" + keep(desktopLayout.substr(colon + 1));
}

}  // namespace velora::ui

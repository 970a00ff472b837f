/*
 * Creates the status item, configures it and later restores it. The constructor and restore share
 * configure, so a replacement gets the same name, menu and visibility as the first item. After
 * configuring, restore sends one record with the state it then finds.
 */
#include "VeloraClient/shell/MenuBarStatusItem.h"

#include <charconv>

#include "platform/desktop/DesktopEvents.h"

namespace velora {
namespace {

constexpr double variableLength = -1;

std::string flag(bool value) {
    return value ? "true" : "false";
}

// The number's default text with at least one fractional digit: 22.0, 18.5.
std::string thicknessText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Text with an exponent, such as 1e+30, is left as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// item_ is declared last in the class and so initialised last; menu_ and record_ are ready when
// configure() runs.
MenuBarStatusItem::MenuBarStatusItem(std::shared_ptr<statusitem::Menu> menu, Recorder record)
    : menu_(std::move(menu)),
      record_(std::move(record)),
      item_(statusitem::StatusBar::system().createItem(variableLength)) {
    configure();
}

// Also runs on an item that is already set up, so its steps set or clear values and add nothing.
void MenuBarStatusItem::configure() {
    item_->setAutosaveName(std::string(identifier));
    item_->behavior.clear();
    item_->setMenu(menu_);
    item_->setVisible(true);
    if (auto* button = item_->button()) button->accessibilityIdentifier = std::string(identifier);
}

// Without replacingUnattached the item is only configured again, even when it has no button.
bool MenuBarStatusItem::restore(std::string_view reason, bool replacingUnattached) {
    auto* button = item_->button();
    const bool replace = replacingUnattached && (button == nullptr || !button->hasWindow());
    if (replace) {
        // The new item exists before the old one goes, so the panel never shows a gap.
        auto old = std::exchange(item_, statusitem::StatusBar::system().createItem(variableLength));
        // old keeps the replaced item alive through its removal. A reference taken earlier from
        // item() must not be used after this.
        statusitem::StatusBar::system().removeItem(*old);
    }
    configure();
    // Asked for again, because the earlier pointer may belong to the replaced item.
    button = item_->button();
    record_("menuBar.restore", {{"reason", std::string(reason)},
                                {"replaced", flag(replace)},
                                {"visible", flag(item_->visible())},
                                {"button", flag(button != nullptr)},
                                {"window", flag(button != nullptr && button->hasWindow())},
                                {"screens", std::to_string(desktop::screenCount())},
                                {"thickness", thicknessText(statusitem::StatusBar::system().thickness())}});
    return replace;
}

}  // namespace velora

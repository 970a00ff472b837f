#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/statusitem/StatusBar.h"

namespace velora::statusitem {

class HeadlessStatusItem;

// The status bar without a panel, for tests: it records every write per property, and the test
// plays the panel (button present, shown, appearance, thickness) and the menu host (open, close,
// choose) the way a tray host drives a StatusNotifierItem menu.
class HeadlessStatusBar final : public StatusBar {
public:
    double thickness() const override { return thickness_; }
    void setThickness(double thickness) { thickness_ = thickness; }
    std::shared_ptr<StatusItem> createItem(double length) override;
    void removeItem(StatusItem& item) override;

    // Items created and not removed, oldest first.
    std::vector<std::shared_ptr<HeadlessStatusItem>> items() const;
    int createdCount() const { return created_; }
    int removedCount() const { return removed_; }

    // New items get a button unless switched off (no session bus).
    void setButtonsPresent(bool present) { buttonsPresent_ = present; }

private:
    double thickness_ = 22;
    bool buttonsPresent_ = true;
    std::vector<std::shared_ptr<HeadlessStatusItem>> items_;
    int created_ = 0;
    int removed_ = 0;
};

class HeadlessStatusItem final : public StatusItem, public StatusButton {
public:
    explicit HeadlessStatusItem(bool buttonPresent) : buttonPresent_(buttonPresent) {}

    // StatusItem
    const std::string& autosaveName() const override { return autosaveName_; }
    void setAutosaveName(std::string name) override;
    const std::shared_ptr<Menu>& menu() const override { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu) override;
    bool visible() const override { return visible_; }
    void setVisible(bool visible) override;
    StatusButton* button() override { return buttonPresent_ ? this : nullptr; }

    // StatusButton
    bool hasWindow() const override { return hasWindow_; }
    const std::optional<std::string>& toolTip() const override { return toolTip_; }
    void setToolTip(std::optional<std::string> toolTip) override;
    const std::shared_ptr<const Image>& image() const override { return image_; }
    void setImage(std::shared_ptr<const Image> image) override;
    Appearance effectiveAppearance() const override { return appearance_; }
    Subscription observeEffectiveAppearance(std::function<void()> onChange) override;

    // The panel.
    void setButtonPresent(bool present) { buttonPresent_ = present; }
    void setHasWindow(bool hasWindow) { hasWindow_ = hasWindow; }
    void setAppearance(Appearance appearance);
    // Writes per property of the item and its button ("image", "toolTip", "visible", "menu" ...).
    int writes(const std::string& property) const;

    // The menu host: opening the root menu asks for an update and announces the opening (once
    // while open); a submenu is updated when it opens; a choice closes the menu, then performs.
    void openMenu();
    void openSubmenu(MenuItem& parent);
    void closeMenu();
    bool choose(MenuItem& item);
    bool menuIsOpen() const { return open_; }

private:
    void wrote(const std::string& property) { ++writes_[property]; }

    bool buttonPresent_;
    bool hasWindow_ = true;
    std::string autosaveName_;
    std::shared_ptr<Menu> menu_;
    bool visible_ = true;
    std::optional<std::string> toolTip_;
    std::shared_ptr<const Image> image_;
    Appearance appearance_;
    std::shared_ptr<std::map<int, std::function<void()>>> appearanceObservers_ =
        std::make_shared<std::map<int, std::function<void()>>>();
    int nextObserver_ = 0;
    std::map<std::string, int> writes_;
    bool open_ = false;
};

}  // namespace velora::statusitem

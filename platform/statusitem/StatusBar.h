#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/statusitem/Image.h"
#include "platform/statusitem/Menu.h"
#include "runtime/Subscription.h"

namespace velora::statusitem {

struct Appearance {
    bool dark = false;
    bool operator==(const Appearance&) const = default;
};

enum class ImageScaling { proportionallyDown = 0, axesIndependently = 1, none = 2, proportionallyUpOrDown = 3 };

// The item's button in the panel.
class StatusButton {
public:
    virtual ~StatusButton() = default;
    // Whether a panel shows the item (a tray host has it registered).
    virtual bool hasWindow() const = 0;

    std::string accessibilityIdentifier;
    virtual const std::optional<std::string>& toolTip() const = 0;
    virtual void setToolTip(std::optional<std::string> toolTip) = 0;
    virtual const std::shared_ptr<const Image>& image() const = 0;
    virtual void setImage(std::shared_ptr<const Image> image) = 0;
    ImageScaling imageScaling = ImageScaling::proportionallyDown;
    virtual Appearance effectiveAppearance() const = 0;
    // Called when the appearance changes (new values only).
    virtual Subscription observeEffectiveAppearance(std::function<void()> onChange) = 0;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;

    virtual const std::string& autosaveName() const = 0;
    virtual void setAutosaveName(std::string name) = 0;
    std::set<std::string> behavior;
    virtual const std::shared_ptr<Menu>& menu() const = 0;
    virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
    virtual bool visible() const = 0;
    virtual void setVisible(bool visible) = 0;
    double length = -1;
    // None while the item has no button (no session bus).
    virtual StatusButton* button() = 0;
};

// The panel's status area. Main thread only.
class StatusBar {
public:
    virtual ~StatusBar() = default;
    // The process's status bar (the StatusNotifierItem one unless a test replaced it).
    static StatusBar& system();
    static std::shared_ptr<StatusBar> replaceSystem(std::shared_ptr<StatusBar> bar);

    virtual double thickness() const = 0;
    // -1: variable length.
    virtual std::shared_ptr<StatusItem> createItem(double length) = 0;
    virtual void removeItem(StatusItem& item) = 0;
};

}  // namespace velora::statusitem

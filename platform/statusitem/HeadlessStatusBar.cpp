/*
 * Stands in for the tray in memory: the bar keeps the items it made until they are removed, and
 * each item stores the last value set and a tally of sets per property. Menu calls hang on one
 * open flag, raised by openMenu and lowered by closeMenu; submenus and choices are refused while
 * it is down. The flag changes before a delegate is called, so a delegate that calls back in sees
 * the new state.
 */
#include "platform/statusitem/HeadlessStatusBar.h"

#include <algorithm>
#include <utility>

#include "runtime/SharedSlot.h"

namespace velora::statusitem {

std::shared_ptr<StatusItem> HeadlessStatusBar::createItem(double length) {
    auto item = std::make_shared<HeadlessStatusItem>(buttonsPresent_);
    item->length = length;
    items_.push_back(item);
    ++created_;
    return item;
}

// Matched by address; an item the bar does not hold, such as one removed before, is ignored and
// not counted.
void HeadlessStatusBar::removeItem(StatusItem& item) {
    auto found = std::ranges::find_if(items_, [&](const auto& entry) { return entry.get() == &item; });
    if (found == items_.end()) return;
    items_.erase(found);
    ++removed_;
}

std::vector<std::shared_ptr<HeadlessStatusItem>> HeadlessStatusBar::items() const {
    return items_;
}

void HeadlessStatusItem::setAutosaveName(std::string name) {
    autosaveName_ = std::move(name);
    wrote("autosaveName");
}

void HeadlessStatusItem::setMenu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
    wrote("menu");
}

void HeadlessStatusItem::setVisible(bool visible) {
    visible_ = visible;
    wrote("visible");
}

void HeadlessStatusItem::setToolTip(std::optional<std::string> toolTip) {
    toolTip_ = std::move(toolTip);
    wrote("toolTip");
}

void HeadlessStatusItem::setImage(std::shared_ptr<const Image> image) {
    image_ = std::move(image);
    wrote("image");
}

Subscription HeadlessStatusItem::observeEffectiveAppearance(std::function<void()> onChange) {
    int id = nextObserver_++;
    appearanceObservers_->emplace(id, std::move(onChange));
    // Held weakly, so a subscription that outlives the item finds no map and does nothing.
    std::weak_ptr observers = appearanceObservers_;
    return Subscription([observers, id] {
        if (auto map = observers.lock()) map->erase(id);
    });
}

void HeadlessStatusItem::setAppearance(Appearance appearance) {
    if (appearance_ == appearance) return;
    appearance_ = appearance;
    // Iterates a copy because an observer may add or remove others; one removed during the round
    // is skipped by the check below, one added waits for the next change.
    auto observers = *appearanceObservers_;
    for (auto& [id, observer] : observers) {
        if (appearanceObservers_->contains(id)) observer();
    }
}

int HeadlessStatusItem::writes(const std::string& property) const {
    auto found = writes_.find(property);
    return found == writes_.end() ? 0 : found->second;
}

void HeadlessStatusItem::openMenu() {
    if (!menu_ || open_) return;
    // Keeps the menu alive even if its delegate replaces it through setMenu.
    auto menu = menu_;
    open_ = true;
    if (MenuDelegate* delegate = menu->delegate()) {
        delegate->menuNeedsUpdate(*menu);
        delegate->menuWillOpen(*menu);
    }
}

void HeadlessStatusItem::openSubmenu(MenuItem& parent) {
    auto submenu = parent.submenu();
    if (!open_ || !submenu) return;
    if (MenuDelegate* delegate = submenu->delegate()) delegate->menuNeedsUpdate(*submenu);
}

void HeadlessStatusItem::closeMenu() {
    if (!open_) return;
    open_ = false;
    auto menu = menu_;
    if (MenuDelegate* delegate = menu ? menu->delegate() : nullptr) delegate->menuDidClose(*menu);
}

bool HeadlessStatusItem::choose(MenuItem& item) {
    if (!open_ || item.isSeparator() || item.hidden() || !item.enabled() || item.submenu()) return false;
    // Closing runs the delegate, which may drop the item from its menu; this reference keeps it
    // alive until the action is performed.
    auto keep = item.shared_from_this();
    closeMenu();
    if (item.action()) {
        if (MenuTarget* target = item.target()) target->perform(*item.action(), item);
    }
    // True also when the item has no action or target: the choice was accepted, though nothing was
    // performed.
    return true;
}

namespace {
SharedSlot<StatusBar>& systemSlot() {
    static SharedSlot<StatusBar> slot(std::make_shared<HeadlessStatusBar>());
    return slot;
}
}  // namespace

StatusBar& StatusBar::system() {
    return *systemSlot().get();
}

std::shared_ptr<StatusBar> StatusBar::replaceSystem(std::shared_ptr<StatusBar> bar) {
    return systemSlot().replace(std::move(bar));
}

}  // namespace velora::statusitem

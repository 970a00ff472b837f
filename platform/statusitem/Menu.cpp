/*
 * Keeps a tree of menus and items in memory and reports each write made through its setters and
 * structural calls to an observer. A setter stores its value, then wrote() counts it and looks for
 * an observer through the menu holding the item; structural edits end in changed(), which does the
 * same for the menu. Ownership runs downwards through shared pointers, while the links back up are
 * raw pointers that insertion, removal and setSubmenu() keep in step.
 */
#include "platform/statusitem/Menu.h"

#include <algorithm>

namespace velora::statusitem {

// Fills the fields directly, so initial values count as no writes and reach no observer.
std::shared_ptr<MenuItem> MenuItem::make(std::string title, std::optional<std::string> action,
                                         std::string keyEquivalent) {
    auto item = std::shared_ptr<MenuItem>(new MenuItem());
    item->title_ = std::move(title);
    item->action_ = std::move(action);
    item->keyEquivalent_ = std::move(keyEquivalent);
    return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::shared_ptr<MenuItem>(new MenuItem());
    item->separator_ = true;
    return item;
}

// The count rises before the observer runs, so a callback reading writes() sees this write
// included. An item outside a menu is still counted, but nobody is told.
void MenuItem::wrote(std::string_view property) {
    auto found = writes_.find(property);
    if (found == writes_.end()) found = writes_.emplace(std::string(property), 0).first;
    ++found->second;
    if (MenuObserver* observer = menu_ ? menu_->observer() : nullptr) observer->itemChanged(*this, property);
}

int MenuItem::writes(std::string_view property) const {
    auto found = writes_.find(property);
    return found == writes_.end() ? 0 : found->second;
}

void MenuItem::setTitle(std::string title) {
    title_ = std::move(title);
    wrote("title");
}
void MenuItem::setAction(std::optional<std::string> action) {
    action_ = std::move(action);
    wrote("action");
}
void MenuItem::setTarget(std::weak_ptr<MenuTarget> target) {
    target_ = std::move(target);
    wrote("target");
}
void MenuItem::setKeyEquivalent(std::string key) {
    keyEquivalent_ = std::move(key);
    wrote("keyEquivalent");
}
void MenuItem::setTag(std::int64_t tag) {
    tag_ = tag;
    wrote("tag");
}
void MenuItem::setRepresentedObject(std::optional<std::string> value) {
    represented_ = std::move(value);
    wrote("representedObject");
}
void MenuItem::setState(ItemState state) {
    state_ = state;
    wrote("state");
}
void MenuItem::setEnabled(bool enabled) {
    enabled_ = enabled;
    wrote("enabled");
}
void MenuItem::setHidden(bool hidden) {
    hidden_ = hidden;
    wrote("hidden");
}
void MenuItem::setToolTip(std::optional<std::string> toolTip) {
    toolTip_ = std::move(toolTip);
    wrote("toolTip");
}
void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    // Unlinking the old submenu first matters when the same one is set again: its parent is
    // cleared, then restored.
    if (submenu_) submenu_->parent_ = nullptr;
    submenu_ = std::move(submenu);
    if (submenu_) submenu_->parent_ = this;
    wrote("submenu");
}

std::shared_ptr<Menu> Menu::make(std::string title) {
    return std::shared_ptr<Menu>(new Menu(std::move(title)));
}

long Menu::indexOf(const MenuItem& item) const {
    auto found = std::ranges::find_if(items_, [&](const auto& entry) { return entry.get() == &item; });
    return found == items_.end() ? -1 : static_cast<long>(found - items_.begin());
}

MenuItem* Menu::itemWithAction(std::string_view action) const {
    for (const auto& item : items_) {
        if (item->action() && *item->action() == action) return item.get();
    }
    return nullptr;
}

void Menu::add(std::shared_ptr<MenuItem> item) {
    insert(std::move(item), items_.size());
}

void Menu::insert(std::shared_ptr<MenuItem> item, std::size_t index) {
    // A null or already placed item is dropped silently, with no count and no notification.
    if (!item || item->menu_) return;  // an item belongs to one menu at a time
    item->menu_ = this;
    // An index past the end appends: 10 in a menu of three becomes min(10, 3) = 3.
    items_.insert(items_.begin() + static_cast<long>(std::min(index, items_.size())), std::move(item));
    changed();
}

void Menu::remove(const MenuItem& item) {
    long index = indexOf(item);
    if (index >= 0) removeAt(static_cast<std::size_t>(index));
}

void Menu::removeAt(std::size_t index) {
    if (index >= items_.size()) return;
    // Must precede the erase, which may release the last reference to the item.
    items_[index]->menu_ = nullptr;
    items_.erase(items_.begin() + static_cast<long>(index));
    changed();
}

// However many items go, this is one structural write and one notification; an empty menu yields
// none.
void Menu::removeAll() {
    if (items_.empty()) return;
    for (auto& item : items_) item->menu_ = nullptr;
    items_.clear();
    changed();
}

void Menu::setObserver(MenuObserver* observer) {
    observer_ = observer;
}

MenuObserver* Menu::observer() const {
    // Submenus report to the observer of the tree they hang in.
    for (const Menu* menu = this; menu; menu = menu->parent_ ? menu->parent_->menu_ : nullptr) {
        if (menu->observer_) return menu->observer_;
    }
    return nullptr;
}

// Called once items_ is already updated, so the observer reads the new list.
void Menu::changed() {
    ++structureWrites_;
    if (MenuObserver* observer = this->observer()) observer->itemsChanged(*this);
}

}  // namespace velora::statusitem

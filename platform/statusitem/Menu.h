#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora::statusitem {

class Menu;
class MenuItem;

// Receives an item's action by its selector name ("selectNode:", "quit" ...).
class MenuTarget {
public:
    virtual ~MenuTarget() = default;
    virtual void perform(std::string_view action, MenuItem& sender) = 0;
};

class MenuDelegate {
public:
    virtual ~MenuDelegate() = default;
    virtual void menuNeedsUpdate(Menu& menu) = 0;
    virtual void menuWillOpen(Menu& menu) = 0;
    virtual void menuDidClose(Menu& menu) = 0;
};

enum class ItemState { off, on };

// Sees every write to the menus of an item (the back-ends). `property` names what changed.
class MenuObserver {
public:
    virtual ~MenuObserver() = default;
    virtual void itemChanged(MenuItem& item, std::string_view property) = 0;
    virtual void itemsChanged(Menu& menu) = 0;
};

// Every setter is a write (counted and mirrored), whether or not the value changes: callers that
// must touch nothing compare first. Main thread only; identity matters (held by shared_ptr).
class MenuItem : public std::enable_shared_from_this<MenuItem> {
public:
    static std::shared_ptr<MenuItem> make(std::string title, std::optional<std::string> action = std::nullopt,
                                          std::string keyEquivalent = {});
    static std::shared_ptr<MenuItem> separator();

    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    const std::optional<std::string>& action() const { return action_; }
    void setAction(std::optional<std::string> action);
    MenuTarget* target() const { return target_.lock().get(); }
    void setTarget(std::weak_ptr<MenuTarget> target);
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key);
    std::int64_t tag() const { return tag_; }
    void setTag(std::int64_t tag);
    const std::optional<std::string>& representedObject() const { return represented_; }
    void setRepresentedObject(std::optional<std::string> value);
    ItemState state() const { return state_; }
    void setState(ItemState state);
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden);
    const std::optional<std::string>& toolTip() const { return toolTip_; }
    void setToolTip(std::optional<std::string> toolTip);
    const std::shared_ptr<Menu>& submenu() const { return submenu_; }
    void setSubmenu(std::shared_ptr<Menu> submenu);
    bool isSeparator() const { return separator_; }

    Menu* menu() const { return menu_; }
    // Writes to `property` since the item was made ("title", "state", "enabled" ...).
    int writes(std::string_view property) const;

private:
    MenuItem() = default;
    void wrote(std::string_view property);
    friend class Menu;

    std::string title_;
    std::optional<std::string> action_;
    std::weak_ptr<MenuTarget> target_;
    std::string keyEquivalent_;
    std::int64_t tag_ = 0;
    std::optional<std::string> represented_;
    ItemState state_ = ItemState::off;
    bool enabled_ = true;
    bool hidden_ = false;
    std::optional<std::string> toolTip_;
    std::shared_ptr<Menu> submenu_;
    bool separator_ = false;
    Menu* menu_ = nullptr;
    std::map<std::string, int, std::less<>> writes_;
};

class Menu : public std::enable_shared_from_this<Menu> {
public:
    static std::shared_ptr<Menu> make(std::string title = {});

    const std::string& title() const { return title_; }
    bool autoenablesItems() const { return autoenables_; }
    void setAutoenablesItems(bool autoenables) { autoenables_ = autoenables; }
    MenuDelegate* delegate() const { return delegate_.lock().get(); }
    void setDelegate(std::weak_ptr<MenuDelegate> delegate) { delegate_ = std::move(delegate); }

    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    std::size_t count() const { return items_.size(); }
    MenuItem& itemAt(std::size_t index) const { return *items_.at(index); }
    // By identity; -1 when absent.
    long indexOf(const MenuItem& item) const;
    // The first item whose action is `action`, searched in this menu only.
    MenuItem* itemWithAction(std::string_view action) const;
    void add(std::shared_ptr<MenuItem> item);
    void insert(std::shared_ptr<MenuItem> item, std::size_t index);
    void remove(const MenuItem& item);
    void removeAt(std::size_t index);
    void removeAll();

    MenuItem* supermenuItem() const { return parent_; }
    // The back-end observing this menu tree.
    void setObserver(MenuObserver* observer);
    MenuObserver* observer() const;
    // Structural writes (add, insert, remove) since the menu was made.
    int structureWrites() const { return structureWrites_; }

private:
    explicit Menu(std::string title) : title_(std::move(title)) {}
    void changed();
    friend class MenuItem;

    std::string title_;
    bool autoenables_ = true;
    std::weak_ptr<MenuDelegate> delegate_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    MenuItem* parent_ = nullptr;
    MenuObserver* observer_ = nullptr;
    int structureWrites_ = 0;
};

}  // namespace velora::statusitem

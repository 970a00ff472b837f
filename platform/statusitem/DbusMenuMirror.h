#pragma once

#include <libdbusmenu-glib/server.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "platform/statusitem/Menu.h"

namespace velora::statusitem {

// One model menu as the items below a dbusmenu root, shown by a server it is given: reconciled after
// structural changes, updated per property. Items that stay keep their dbusmenu ids for the
// mirror's life; a choice reaches the item's target, the openings and closings the menu's delegate.
class DbusMenuMirror final : public MenuObserver {
public:
    // Makes the root and puts it on `server` (which counts that as a new layout).
    DbusMenuMirror(DbusmenuServer* server, std::shared_ptr<Menu> menu, int closeSeconds);
    ~DbusMenuMirror() override;
    DbusMenuMirror(const DbusMenuMirror&) = delete;
    DbusMenuMirror& operator=(const DbusMenuMirror&) = delete;

    const std::shared_ptr<Menu>& menu() const { return menu_; }
    DbusmenuMenuitem* root() const { return root_; }
    // How often a reader asked to show the root menu (AboutToShow(0) or "opened"), open or not.
    std::uint64_t rootRequests() const { return rootRequests_; }

    void itemChanged(MenuItem& item, std::string_view property) override;
    void itemsChanged(Menu& menu) override;

private:
    void connectRoot();
    void rootWillOpen();
    void rootDidClose();
    void restartCloseTimer();
    void scheduleReconcile();
    void reconcile(Menu& menu, DbusmenuMenuitem* parent);
    void clearChildren(DbusmenuMenuitem* parent);
    void forget(DbusmenuMenuitem* native);
    DbusmenuMenuitem* make(const std::shared_ptr<MenuItem>& item, DbusmenuMenuitem* parent);
    void apply(MenuItem& item, DbusmenuMenuitem* native);
    static bool reachable(const MenuItem& item);
    MenuItem* modelOf(DbusmenuMenuitem* native);
    void submenuWillOpen(DbusmenuMenuitem* native);
    void activated(DbusmenuMenuitem* native);

    std::shared_ptr<Menu> menu_;
    int closeSeconds_;
    DbusmenuMenuitem* root_;
    struct Native {
        DbusmenuMenuitem* item;
        // Held until the native goes, so a removed item's address is not reused meanwhile.
        std::shared_ptr<MenuItem> model;
        DbusmenuMenuitem* parent;
    };
    std::map<MenuItem*, Native> natives_;
    std::map<DbusmenuMenuitem*, MenuItem*> models_;
    bool open_ = false;
    std::uint64_t rootRequests_ = 0;
    guint closeTimer_ = 0;
    guint reconcileSource_ = 0;
};

}  // namespace velora::statusitem

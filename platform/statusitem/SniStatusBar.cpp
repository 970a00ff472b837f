#include "platform/statusitem/SniStatusBar.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/DesktopEvents.h"
#include "platform/statusitem/IconRaster.h"

namespace velora::statusitem {

namespace {

constexpr const char* itemInterface = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";

// Hosts read tool tips as HTML.
std::string escapeMarkup(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// dbusmenu reads "_" as an access-key mark; "__" shows one underscore.
std::string menuLabel(const std::string& title) {
    std::string out;
    for (char c : title) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

GVariant* pixmapsVariant(const std::vector<Pixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const Pixmap& pixmap : pixmaps) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

class SniStatusBarImpl;

// The model's menu as dbusmenu items: reconciled after structural changes, updated per property.
class MenuExport final : public MenuObserver {
public:
    MenuExport(std::shared_ptr<Menu> menu, int closeSeconds) : menu_(std::move(menu)), closeSeconds_(closeSeconds) {
        server_ = dbusmenu_server_new(menuPath);
        root_ = dbusmenu_menuitem_new();
        connectRoot();
        reconcile(*menu_, root_);
        dbusmenu_server_set_root(server_, root_);
        menu_->setObserver(this);
    }
    ~MenuExport() override {
        menu_->setObserver(nullptr);
        if (closeTimer_) g_source_remove(closeTimer_);
        if (reconcileSource_) g_source_remove(reconcileSource_);
        g_signal_handlers_disconnect_matched(root_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        for (auto& [item, native] : natives_) {
            g_signal_handlers_disconnect_matched(native.item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        }
        g_object_unref(root_);
        g_object_unref(server_);
    }

    void itemChanged(MenuItem& item, std::string_view property) override {
        if (property == "submenu") {
            scheduleReconcile();
            return;
        }
        // An item added since the last reconciliation gets all its properties when it is made.
        auto found = natives_.find(&item);
        if (found != natives_.end()) apply(item, found->second.item);
    }

    // A menu filled item by item (a server list) is mirrored once, not once per item.
    void itemsChanged(Menu&) override { scheduleReconcile(); }

private:
    void connectRoot() {
        g_signal_connect(root_, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                         G_CALLBACK(+[](DbusmenuMenuitem*, gpointer self) -> gboolean {
                             static_cast<MenuExport*>(self)->rootWillOpen();
                             return FALSE;
                         }),
                         this);
        g_signal_connect(root_, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                         G_CALLBACK(+[](DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer self) -> gboolean {
                             auto* exported = static_cast<MenuExport*>(self);
                             std::string event(name);
                             if (event == "opened") exported->rootWillOpen();
                             if (event == "closed") exported->rootDidClose();
                             return FALSE;
                         }),
                         this);
    }

    void rootWillOpen() {
        restartCloseTimer();
        if (open_) return;
        open_ = true;
        auto menu = menu_;
        if (MenuDelegate* delegate = menu->delegate()) {
            delegate->menuNeedsUpdate(*menu);
            delegate->menuWillOpen(*menu);
        }
    }

    void rootDidClose() {
        if (closeTimer_) g_source_remove(closeTimer_);
        closeTimer_ = 0;
        if (!open_) return;
        open_ = false;
        auto menu = menu_;
        if (MenuDelegate* delegate = menu->delegate()) delegate->menuDidClose(*menu);
    }

    void restartCloseTimer() {
        if (closeTimer_) g_source_remove(closeTimer_);
        closeTimer_ = g_timeout_add_seconds(
            static_cast<guint>(closeSeconds_),
            [](gpointer self) -> gboolean {
                auto* exported = static_cast<MenuExport*>(self);
                exported->closeTimer_ = 0;
                exported->rootDidClose();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void scheduleReconcile() {
        if (reconcileSource_) return;
        // Above the priority of the bus's dispatch: a host never reads a half-mirrored menu.
        reconcileSource_ = g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer self) -> gboolean {
                auto* exported = static_cast<MenuExport*>(self);
                exported->reconcileSource_ = 0;
                exported->reconcile(*exported->menu_, exported->root_);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // Mirrors `menu` below `parent` in one pass: the natives of items that stay keep their ids and
    // move into place, items new here get natives, the others are deleted.
    void reconcile(Menu& menu, DbusmenuMenuitem* parent) {
        std::set<DbusmenuMenuitem*> staying;
        for (const auto& item : menu.items()) {
            auto found = natives_.find(item.get());
            if (found != natives_.end() && found->second.parent == parent) staying.insert(found->second.item);
        }
        std::vector<DbusmenuMenuitem*> order;
        for (GList* link = dbusmenu_menuitem_get_children(parent); link; link = link->next) {
            order.push_back(DBUSMENU_MENUITEM(link->data));
        }
        for (DbusmenuMenuitem* child : order) {
            if (staying.contains(child)) continue;
            forget(child);
            dbusmenu_menuitem_child_delete(parent, child);
        }
        std::erase_if(order, [&](DbusmenuMenuitem* child) { return !staying.contains(child); });

        for (std::size_t position = 0; position < menu.items().size(); ++position) {
            const auto& item = menu.items()[position];
            auto found = natives_.find(item.get());
            DbusmenuMenuitem* native = nullptr;
            if (found == natives_.end() || found->second.parent != parent) {
                native = make(item, parent);
                dbusmenu_menuitem_child_add_position(parent, native, static_cast<guint>(position));
                g_object_unref(native);
                order.insert(order.begin() + static_cast<long>(std::min(position, order.size())), native);
            } else {
                native = found->second.item;
                if (position >= order.size() || order[position] != native) {
                    dbusmenu_menuitem_child_reorder(parent, native, static_cast<guint>(position));
                    std::erase(order, native);
                    order.insert(order.begin() + static_cast<long>(std::min(position, order.size())), native);
                }
            }
            if (item->submenu()) {
                reconcile(*item->submenu(), native);
            } else {
                clearChildren(native);
            }
        }
    }

    void clearChildren(DbusmenuMenuitem* parent) {
        GList* children = g_list_copy(dbusmenu_menuitem_get_children(parent));
        for (GList* link = children; link; link = link->next) {
            auto* child = DBUSMENU_MENUITEM(link->data);
            forget(child);
            dbusmenu_menuitem_child_delete(parent, child);
        }
        g_list_free(children);
    }

    void forget(DbusmenuMenuitem* native) {
        clearChildren(native);
        g_signal_handlers_disconnect_matched(native, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        auto model = models_.find(native);
        if (model == models_.end()) return;
        // The item may have a newer native elsewhere; only this one's entry goes.
        auto found = natives_.find(model->second);
        if (found != natives_.end() && found->second.item == native) natives_.erase(found);
        models_.erase(model);
    }

    DbusmenuMenuitem* make(const std::shared_ptr<MenuItem>& item, DbusmenuMenuitem* parent) {
        DbusmenuMenuitem* native = dbusmenu_menuitem_new();
        if (auto previous = natives_.find(item.get()); previous != natives_.end()) {
            models_.erase(previous->second.item);
        }
        natives_[item.get()] = Native{native, item, parent};
        models_[native] = item.get();
        apply(*item, native);
        g_signal_connect(native, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* native, guint, gpointer self) {
                             static_cast<MenuExport*>(self)->activated(native);
                         }),
                         this);
        g_signal_connect(native, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                         G_CALLBACK(+[](DbusmenuMenuitem* native, gpointer self) -> gboolean {
                             static_cast<MenuExport*>(self)->submenuWillOpen(native);
                             return FALSE;
                         }),
                         this);
        return native;
    }

    void apply(MenuItem& item, DbusmenuMenuitem* native) {
        if (item.isSeparator()) {
            dbusmenu_menuitem_property_set(native, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(native, DBUSMENU_MENUITEM_PROP_LABEL, menuLabel(item.title()).c_str());
        }
        dbusmenu_menuitem_property_set_bool(native, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled());
        dbusmenu_menuitem_property_set_bool(native, DBUSMENU_MENUITEM_PROP_VISIBLE, !item.hidden());
        const auto& action = item.action();
        if (action && (*action == "selectProxyChoice:" || *action == "selectNode:")) {
            dbusmenu_menuitem_property_set(native, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
            dbusmenu_menuitem_property_set_int(native, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               item.state() == ItemState::on
                                                   ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        if (!item.keyEquivalent().empty()) {
            GVariantBuilder outer;
            g_variant_builder_init(&outer, G_VARIANT_TYPE("aas"));
            GVariantBuilder inner;
            g_variant_builder_init(&inner, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&inner, "s", "Control");
            g_variant_builder_add(&inner, "s", item.keyEquivalent().c_str());
            g_variant_builder_add_value(&outer, g_variant_builder_end(&inner));
            dbusmenu_menuitem_property_set_variant(native, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                                   g_variant_builder_end(&outer));
        }
        if (item.submenu()) {
            dbusmenu_menuitem_property_set(native, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        } else {
            dbusmenu_menuitem_property_remove(native, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY);
        }
    }

    // Any process of the user may send a "clicked" event for any id: only an item a panel can show
    // and choose (itself and every submenu above it visible and enabled) acts.
    static bool reachable(const MenuItem& item) {
        for (const MenuItem* step = &item; step != nullptr;
             step = step->menu() ? step->menu()->supermenuItem() : nullptr) {
            if (step->hidden() || !step->enabled()) return false;
        }
        return true;
    }

    MenuItem* modelOf(DbusmenuMenuitem* native) {
        auto found = models_.find(native);
        return found == models_.end() ? nullptr : found->second;
    }

    void submenuWillOpen(DbusmenuMenuitem* native) {
        MenuItem* item = modelOf(native);
        if (!item || !item->submenu()) return;
        auto submenu = item->submenu();
        if (MenuDelegate* delegate = submenu->delegate()) delegate->menuNeedsUpdate(*submenu);
    }

    void activated(DbusmenuMenuitem* native) {
        MenuItem* item = modelOf(native);
        if (!item) return;
        // Every host closes its menu on a choice: the closing comes first.
        auto keep = item->shared_from_this();
        rootDidClose();
        if (keep->action() && reachable(*keep)) {
            if (MenuTarget* target = keep->target()) target->perform(*keep->action(), *keep);
        }
    }

    std::shared_ptr<Menu> menu_;
    int closeSeconds_;
    DbusmenuServer* server_;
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
    guint closeTimer_ = 0;
    guint reconcileSource_ = 0;
};

class SniStatusItem final : public StatusItem, public StatusButton {
public:
    SniStatusItem(GDBusConnection* bus, int number, SniSettings settings) : bus_(bus), settings_(settings) {
        if (bus_) g_object_ref(bus_);
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(number);
        if (!bus_) return;
        appearance_ = desktop::ColorScheme::shared().observe([this] {
            auto observers = appearanceObservers_;
            for (auto& [id, observer] : observers) observer();
        });
    }

    ~SniStatusItem() override {
        release();
        if (bus_) g_object_unref(bus_);
    }

    // Takes the item's and the menu's object paths, owns the name and registers with the watcher.
    // The paths are the connection's: the bar lets one item at a time hold them.
    void claim() {
        if (!bus_ || claimed_) return;
        claimed_ = true;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(itemInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                g_dbus_method_invocation_return_value(invocation, nullptr);
                // A host that shows the menu itself never sends these for it; one that sends them
                // (LXQt's panel on a left click, ignoring ItemIsMenu) gets the same menu at the click.
                // SecondaryActivate and Scroll are accepted and ignored.
                const std::string_view name(method);
                if (name == "Activate" || name == "ContextMenu") {
                    gint32 x = 0;
                    gint32 y = 0;
                    g_variant_get(parameters, "(ii)", &x, &y);
                    static_cast<SniStatusItem*>(self)->popUpMenu(x, y);
                }
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
               gpointer self) -> GVariant* { return static_cast<SniStatusItem*>(self)->property(property); },
            nullptr,
            {}};
        registration_ =
            g_dbus_connection_register_object(bus_, itemPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                              nullptr, nullptr, nullptr);
        watcher_ = g_bus_watch_name_on_connection(
            bus_, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                static_cast<SniStatusItem*>(self)->watcherAppeared();
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<SniStatusItem*>(self)->setRegistered(false, false);
            },
            this, nullptr);
        signals_ = g_dbus_connection_signal_subscribe(
            bus_, watcherName, watcherName, nullptr, watcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
                static_cast<SniStatusItem*>(self)->refreshRegistration();
            },
            this, nullptr);
        exportMenu();
    }

    bool claimed() const { return claimed_; }

    // Frees the paths and the name; the watcher drops the item when its name goes.
    void release() {
        if (!claimed_) return;
        claimed_ = false;
        menuExport_.reset();
        g_dbus_connection_signal_unsubscribe(bus_, signals_);
        g_bus_unwatch_name(watcher_);
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, registration_);
        setRegistered(false, false);
    }

    // StatusItem
    const std::string& autosaveName() const override { return autosaveName_; }
    void setAutosaveName(std::string name) override { autosaveName_ = std::move(name); }
    const std::shared_ptr<Menu>& menu() const override { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu) override {
        menu_ = std::move(menu);
        exportMenu();
    }
    bool visible() const override { return visible_; }
    void setVisible(bool visible) override {
        visible_ = visible;
        emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
    }
    StatusButton* button() override { return bus_ ? this : nullptr; }

    // StatusButton
    bool hasWindow() const override { return registered_ && hostRegistered_; }
    const std::optional<std::string>& toolTip() const override { return toolTip_; }
    void setToolTip(std::optional<std::string> toolTip) override {
        toolTip_ = std::move(toolTip);
        emit("NewToolTip", nullptr);
    }
    const std::shared_ptr<const Image>& image() const override { return image_; }
    void setImage(std::shared_ptr<const Image> image) override {
        image_ = std::move(image);
        pixmaps_ = image_ ? rasterize(*image_) : std::vector<Pixmap>{};
        emit("NewIcon", nullptr);
        emit("NewTitle", nullptr);
    }
    Appearance effectiveAppearance() const override { return {desktop::ColorScheme::shared().prefersDark()}; }
    Subscription observeEffectiveAppearance(std::function<void()> onChange) override {
        int id = nextObserver_++;
        appearanceObservers_.emplace(id, std::move(onChange));
        return Subscription([this, id] { appearanceObservers_.erase(id); });
    }

private:
    void popUpMenu(int x, int y) {
        if (!menuExport_ || !settings_.popUpMenu) return;
        settings_.popUpMenu(g_dbus_connection_get_unique_name(bus_), menuPath, x, y);
    }

    void exportMenu() {
        menuExport_.reset();
        if (menu_ && claimed_) menuExport_ = std::make_unique<MenuExport>(menu_, settings_.menuCloseSeconds);
    }

    // Watchers list an item by its bus name alone or as "service/path".
    bool listsThisItem(std::string_view entry) const {
        if (entry == name_) return true;
        return entry.size() == name_.size() + std::string_view(itemPath).size() && entry.starts_with(name_) &&
               entry.ends_with(itemPath);
    }

    GVariant* property(std::string_view name) {
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(autosaveName_.c_str());
        if (name == "Title") return g_variant_new_string(image_ ? image_->accessibilityDescription.c_str() : "");
        if (name == "Status") return g_variant_new_string(visible_ ? "Active" : "Passive");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconName") return g_variant_new_string("");
        if (name == "IconPixmap") return pixmapsVariant(pixmaps_);
        // The glyph is drawn, never themed, and the item asks for no attention: hosts read these
        // all the same and log every one that is missing.
        if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName") {
            return g_variant_new_string("");
        }
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmapsVariant({});
        if (name == "ToolTip") {
            std::string text = escapeMarkup(toolTip_.value_or(""));
            return g_variant_new("(s@a(iiay)ss)", "", pixmapsVariant({}), text.c_str(), "");
        }
        if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (name == "Menu") return g_variant_new_object_path(menuPath);
        return nullptr;
    }

    void emit(const char* signal, GVariant* arguments) {
        // An item waiting for the paths would speak for the one that holds them.
        if (!claimed_) {
            if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
            return;
        }
        g_dbus_connection_emit_signal(bus_, nullptr, itemPath, "org.kde.StatusNotifierItem", signal, arguments,
                                      nullptr);
    }

    void watcherAppeared() {
        // A panel that starts late or restarts: register again at every appearance.
        g_dbus_connection_call(
            bus_, watcherName, watcherPath, watcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (reply) g_variant_unref(reply);
            },
            nullptr);
        refreshRegistration();
    }

    void refreshRegistration() {
        // Read asynchronously; hasWindow() answers from the cached state.
        std::weak_ptr<bool> alive = alive_;
        g_dbus_connection_call(
            bus_, watcherName, watcherPath, "org.freedesktop.DBus.Properties", "GetAll",
            g_variant_new("(s)", watcherName), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::pair<SniStatusItem*, std::weak_ptr<bool>>> context(
                    static_cast<std::pair<SniStatusItem*, std::weak_ptr<bool>>*>(data));
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (!reply) return;
                if (context->second.lock() && context->first->claimed_) {
                    GVariant* all = g_variant_get_child_value(reply, 0);
                    gboolean host = FALSE;
                    g_variant_lookup(all, "IsStatusNotifierHostRegistered", "b", &host);
                    bool listed = false;
                    if (GVariant* items =
                            g_variant_lookup_value(all, "RegisteredStatusNotifierItems", G_VARIANT_TYPE("as"))) {
                        gsize count = 0;
                        const gchar** names = g_variant_get_strv(items, &count);
                        for (gsize i = 0; i < count; ++i) listed = listed || context->first->listsThisItem(names[i]);
                        g_free(names);
                        g_variant_unref(items);
                    }
                    context->first->setRegistered(listed, host);
                    g_variant_unref(all);
                }
                g_variant_unref(reply);
            },
            std::make_unique<std::pair<SniStatusItem*, std::weak_ptr<bool>>>(this, alive).release());
    }

    void setRegistered(bool registered, bool host) {
        registered_ = registered;
        hostRegistered_ = host;
    }

    GDBusConnection* bus_;
    SniSettings settings_;
    std::string name_;
    bool claimed_ = false;
    guint registration_ = 0;
    guint owner_ = 0;
    guint watcher_ = 0;
    guint signals_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::string autosaveName_;
    std::shared_ptr<Menu> menu_;
    std::unique_ptr<MenuExport> menuExport_;
    bool visible_ = true;
    std::optional<std::string> toolTip_;
    std::shared_ptr<const Image> image_;
    std::vector<Pixmap> pixmaps_;
    bool registered_ = false;
    bool hostRegistered_ = false;
    Subscription appearance_;
    std::map<int, std::function<void()>> appearanceObservers_;
    int nextObserver_ = 0;
};

class SniStatusBarImpl final : public StatusBar {
public:
    explicit SniStatusBarImpl(SniSettings settings)
        : settings_(settings), bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~SniStatusBarImpl() override {
        if (bus_) g_object_unref(bus_);
    }

    double thickness() const override { return settings_.thickness; }
    std::shared_ptr<StatusItem> createItem(double length) override {
        // Numbered across the process: a released name may still be on its way out of the bus.
        static int count = 0;
        auto item = std::make_shared<SniStatusItem>(bus_, ++count, settings_);
        item->length = length;
        items_.push_back(item);
        // A replacement made while the old item still holds the paths waits for them (removeItem):
        // registered now, its name would answer with the old item's objects and, once those go,
        // with none.
        if (items_.size() == 1) item->claim();
        return item;
    }
    void removeItem(StatusItem& item) override {
        auto found = std::ranges::find_if(items_, [&](const auto& entry) { return entry.get() == &item; });
        if (found == items_.end()) return;
        // The caller may still hold the item: its name and paths go now, and the newest waiting
        // item takes them.
        const bool held = (*found)->claimed();
        (*found)->release();
        items_.erase(found);
        if (held && !items_.empty()) items_.back()->claim();
    }

private:
    SniSettings settings_;
    GDBusConnection* bus_;
    std::vector<std::shared_ptr<SniStatusItem>> items_;
};

}  // namespace

std::shared_ptr<StatusBar> makeSniStatusBar(SniSettings settings) {
    return std::make_shared<SniStatusBarImpl>(settings);
}

}  // namespace velora::statusitem

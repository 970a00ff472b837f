#include "platform/statusitem/SniStatusBar.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/DesktopEvents.h"
#include "platform/statusitem/BusPeerProcess.h"
#include "platform/statusitem/DbusMenuObject.h"
#include "platform/statusitem/IconRaster.h"
#include "platform/statusitem/SymbolicIconFolder.h"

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
// Around the glyph, in points: narrower than the glyph's strokes, so the glyph reads as the glyph
// and not as its outline, and a whole pixel at least in the pixmaps.
constexpr double glyphOutline = 0.75;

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

GVariant* pixmapsVariant(const std::vector<Pixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const Pixmap& pixmap : pixmaps) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

class SniStatusItem final : public StatusItem, public StatusButton {
public:
    SniStatusItem(GDBusConnection* bus, int number, SniSettings settings, std::shared_ptr<DbusMenuObject> menuObject,
                  std::shared_ptr<SymbolicIconFolder> icons)
        : bus_(bus), settings_(std::move(settings)), menuObject_(std::move(menuObject)), icons_(std::move(icons)) {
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
                // The item has no action of its own, only its menu. A host that shows the menu
                // itself on a right click sends a left one as Activate: the error asks it to show
                // its menu then too (KDE's does), and a host that does not (LXQt's) gets the same
                // menu from us at the click. ContextMenu comes from hosts that draw no menu.
                // SecondaryActivate and Scroll are accepted and ignored.
                const std::string_view name(method);
                gint32 x = 0;
                gint32 y = 0;
                if (name == "Activate" || name == "ContextMenu") g_variant_get(parameters, "(ii)", &x, &y);
                auto* item = static_cast<SniStatusItem*>(self);
                if (name == "Activate") {
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                               "The item has only its menu");
                    item->popUpUnlessTheHostShowsTheMenu(x, y);
                    return;
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
                if (name == "ContextMenu") item->popUpMenu(x, y);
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
            [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
                static_cast<SniStatusItem*>(self)->watcherAppeared(owner);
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
        if (menu_) menuObject_->show(menu_);
    }

    bool claimed() const { return claimed_; }

    // Frees the paths and the name; the watcher drops the item when its name goes. The menu stays
    // exported for the item that takes the paths next.
    void release() {
        if (!claimed_) return;
        claimed_ = false;
        if (pendingPopUp_) g_source_remove(pendingPopUp_);
        pendingPopUp_ = 0;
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
        if (claimed_) menuObject_->show(menu_);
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
        offerIcon();
    }
    Appearance effectiveAppearance() const override { return {desktop::ColorScheme::shared().prefersDark()}; }
    Subscription observeEffectiveAppearance(std::function<void()> onChange) override {
        int id = nextObserver_++;
        appearanceObservers_.emplace(id, std::move(onChange));
        return Subscription([this, id] { appearanceObservers_.erase(id); });
    }

private:
    void popUpUnlessTheHostShowsTheMenu(int x, int y) {
        if (pendingPopUp_) g_source_remove(pendingPopUp_);
        requestsAtClick_ = menuObject_->rootRequests();
        clickX_ = x;
        clickY_ = y;
        pendingPopUp_ = g_timeout_add(
            static_cast<guint>(settings_.hostMenuGrace.count()),
            [](gpointer data) -> gboolean {
                auto* self = static_cast<SniStatusItem*>(data);
                self->pendingPopUp_ = 0;
                if (self->menuObject_->rootRequests() == self->requestsAtClick_) {
                    self->popUpMenu(self->clickX_, self->clickY_);
                }
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void popUpMenu(int x, int y) {
        if (!menuObject_->showing() || !settings_.popUpMenu) return;
        settings_.popUpMenu(g_dbus_connection_get_unique_name(bus_), menuPath, x, y);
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
        if (name == "IconName") return g_variant_new_string(iconName_.c_str());
        if (name == "IconThemePath") return g_variant_new_string(iconName_.empty() ? "" : icons_->path().c_str());
        if (name == "IconPixmap") return pixmapsVariant(pixmaps_);
        // The item asks for no attention and has no overlay: hosts read these all the same and log
        // every one that is missing.
        if (name == "OverlayIconName" || name == "AttentionIconName") {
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

    // By name, for hosts to draw at the size they need: a template image as a symbolic icon the
    // panel colours, any other in its own colours unless the host would smooth its mark's edges.
    // Every host gets the pixmaps too, square at the sizes hosts ask for and outlined to read on
    // any panel.
    void offerIcon() {
        pixmaps_ = image_ ? rasterize(*image_, glyphOutline) : std::vector<Pixmap>{};
        iconName_.clear();
        if (image_ && icons_ && (image_->isTemplate || !hostDrawsPixmaps_)) {
            std::string error;
            iconName_ = icons_->iconName(*image_, glyphOutline, error);
            if (!error.empty()) settings_.log("statusitem: " + error + "; the panel shows the drawn icon");
        }
        emit("NewIcon", nullptr);
        emit("NewTitle", nullptr);
    }

    void watcherAppeared(const std::string& owner) {
        busPeerProcessName(bus_, owner, alive_, [this](const std::string& process) {
            const auto& watchers = settings_.pixmapOnlyWatchers;
            const bool pixmaps = std::ranges::find(watchers, process) != watchers.end();
            if (pixmaps == hostDrawsPixmaps_) return;
            hostDrawsPixmaps_ = pixmaps;
            if (image_) offerIcon();
        });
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
    std::shared_ptr<DbusMenuObject> menuObject_;
    std::shared_ptr<SymbolicIconFolder> icons_;
    std::string iconName_;
    std::string name_;
    bool claimed_ = false;
    guint pendingPopUp_ = 0;
    std::uint64_t requestsAtClick_ = 0;
    int clickX_ = 0;
    int clickY_ = 0;
    guint registration_ = 0;
    guint owner_ = 0;
    guint watcher_ = 0;
    guint signals_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::string autosaveName_;
    std::shared_ptr<Menu> menu_;
    bool visible_ = true;
    std::optional<std::string> toolTip_;
    std::shared_ptr<const Image> image_;
    std::vector<Pixmap> pixmaps_;
    bool registered_ = false;
    bool hostRegistered_ = false;
    bool hostDrawsPixmaps_ = false;
    Subscription appearance_;
    std::map<int, std::function<void()>> appearanceObservers_;
    int nextObserver_ = 0;
};

class SniStatusBarImpl final : public StatusBar {
public:
    explicit SniStatusBarImpl(SniSettings settings)
        : settings_(std::move(settings)), bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        if (!settings_.log) {
            settings_.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        }
        if (bus_) menu_ = std::make_shared<DbusMenuObject>(bus_, menuPath, settings_.menuCloseSeconds, settings_.log);
    }
    ~SniStatusBarImpl() override {
        // Items the caller still holds keep the menu's object until they go.
        menu_.reset();
        if (bus_) g_object_unref(bus_);
    }

    double thickness() const override { return settings_.thickness; }
    std::shared_ptr<StatusItem> createItem(double length) override {
        // Numbered across the process: a released name may still be on its way out of the bus.
        static int count = 0;
        auto item = std::make_shared<SniStatusItem>(bus_, ++count, settings_, menu_, icons_);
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
    std::shared_ptr<DbusMenuObject> menu_;
    std::shared_ptr<SymbolicIconFolder> icons_ = std::make_shared<SymbolicIconFolder>();
    std::vector<std::shared_ptr<SniStatusItem>> items_;
};

}  // namespace

std::shared_ptr<StatusBar> makeSniStatusBar(SniSettings settings) {
    return std::make_shared<SniStatusBarImpl>(settings);
}

}  // namespace velora::statusitem

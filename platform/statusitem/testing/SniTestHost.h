#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A tray host for tests: owns the StatusNotifierWatcher name on a connection of its own, records
// the items that register, and reads and drives them over the bus as a panel does. It shares the
// default GLib context with the items under test, so every wait runs that loop until the effect
// (a reply, a registration) is seen.
namespace velora::statusitem::testing {

class SniTestHost {
public:
    // How the watcher's RegisteredStatusNotifierItems names an item: by its bus name alone, or as
    // "service/path" (the item's object path joined to it).
    enum class Listing { busName, serviceAndPath };

    explicit SniTestHost(Listing listing = Listing::busName);
    ~SniTestHost();
    SniTestHost(const SniTestHost&) = delete;
    SniTestHost& operator=(const SniTestHost&) = delete;

    // Runs the default context until `done` holds; false after `timeout`.
    static bool runUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The bus names of the registered items, whatever the listing form.
    const std::vector<std::string>& registeredItems() const { return items_; }
    int registrations() const { return registrations_; }
    // Leaves and takes the watcher name again, as a restarting panel does.
    void restart();
    // Drops the item from the watcher's list, as a panel that lost it does; the item no longer
    // counts as shown.
    void forget(const std::string& service);

    // The item's property (a new reference), or null.
    GVariant* property(const std::string& service, const std::string& name);
    // All the item's properties as GetAll gives them (a{sv}, a new reference), or null.
    GVariant* allProperties(const std::string& service);
    // A click on the item as a panel sends it: "Activate", "SecondaryActivate" or "ContextMenu" at
    // the desktop's pixel x, y. Whether the item answered.
    bool click(const std::string& service, const std::string& method, int x, int y);
    // com.canonical.dbusmenu calls on the item's "/MenuBar".
    GVariant* layout(const std::string& service);
    void aboutToShow(const std::string& service, int id);
    void event(const std::string& service, int id, const std::string& name);
    // Several events in one call, as hosts send a menu's closing with a choice: (id, name) each.
    void eventGroup(const std::string& service, const std::vector<std::pair<int, std::string>>& events);

    // Item signals seen ("NewIcon", "NewToolTip" ...), in order.
    const std::vector<std::string>& itemSignals() const { return signals_; }

private:
    GVariant* callAndWait(const std::string& service, const char* path, const char* interface, const char* method,
                          GVariant* parameters);
    void own();

    Listing listing_;
    GDBusConnection* bus_ = nullptr;
    bool owned_ = false;
    guint registration_ = 0;
    guint itemSignals_ = 0;
    std::vector<std::string> items_;
    std::vector<std::string> listed_;
    std::vector<std::string> signals_;
    int registrations_ = 0;
};

}  // namespace velora::statusitem::testing

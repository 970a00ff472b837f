#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/statusitem/DbusMenuMirror.h"
#include "platform/statusitem/Menu.h"

namespace velora::statusitem {

// The dbusmenu object at one path of a connection, whichever status item holds the path. One server
// for its whole life: every reader of the path sees one id space and a layout revision that only
// rises, so a reader that kept the layout across a restore or a new item still sends ids that act,
// and a new menu is read anew by every reader.
class DbusMenuObject {
public:
    using Log = std::function<void(const std::string& line)>;

    DbusMenuObject(GDBusConnection* bus, std::string path, int closeSeconds, Log log);
    ~DbusMenuObject();
    DbusMenuObject(const DbusMenuObject&) = delete;
    DbusMenuObject& operator=(const DbusMenuObject&) = delete;

    // Mirrors `menu` at the path. The menu shown already: nothing changes on the bus.
    void show(const std::shared_ptr<Menu>& menu);
    bool showing() const { return mirror_ != nullptr; }
    // How often a reader asked to show the root menu (see DbusMenuMirror).
    std::uint64_t rootRequests() const { return mirror_ ? mirror_->rootRequests() : 0; }
    const std::string& path() const { return path_; }

private:
    struct Events;
    // (id, event name) of what a reader sent.
    void check(const std::vector<std::pair<int, std::string>>& events);

    GDBusConnection* bus_;
    std::string path_;
    int closeSeconds_;
    Log log_;
    DbusmenuServer* server_ = nullptr;
    std::unique_ptr<DbusMenuMirror> mirror_;
    guint filter_ = 0;
    std::shared_ptr<DbusMenuObject*> self_;
};

}  // namespace velora::statusitem

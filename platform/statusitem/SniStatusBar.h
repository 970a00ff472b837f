#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/statusitem/StatusBar.h"

namespace velora::statusitem {

// The status bar as StatusNotifierItems on the session bus (GIO and libdbusmenu-glib, no toolkit):
// each item owns "org.kde.StatusNotifierItem-<pid>-<n>" and registers with the watcher whenever
// one appears; its menu is exported at "/MenuBar". The paths are the connection's, so one item at
// a time holds them: an item made while another does waits until that one is removed. The menu's
// export is the bar's, not the item's: an item that takes the paths with the same menu shows the
// same dbusmenu items, ids and all, to readers that kept them. Callbacks
// run on the default GLib context (the main executor's). Without a session bus items have no
// button.
struct SniSettings {
    double thickness = 22;
    // A host that never reports its menu closing closes it after this long.
    int menuCloseSeconds = 120;
    // Shows the item's exported menu (the bus name and object path it is exported at) at the
    // desktop's pixel x, y: for hosts that send a click as Activate or ContextMenu instead of showing
    // the menu themselves (LXQt's panel on a left click). None: such a click opens nothing.
    // A left click (Activate) is answered with an error, upon which hosts that draw the menu
    // themselves (KDE's) show theirs; when no reader asks for the menu within `hostMenuGrace` of the
    // click, the host shows none (LXQt's panel ignores the answer) and this pop-up opens instead.
    std::function<void(const std::string& service, const std::string& menuPath, int x, int y)> popUpMenu;
    std::chrono::milliseconds hostMenuGrace{300};
    // Panels whose SVG renderer smooths every edge, Qt's, known by the process that owns the
    // watcher (LXQt's panel itself; KDE's daemon for Plasma's): they are offered a coloured icon as
    // pixmaps only, which they show at their size as drawn, a mark on whole pixels in its ring. GTK's
    // renderer draws the icon by name as sharp as that.
    std::vector<std::string> pixmapOnlyWatchers{"lxqt-panel", "kded5", "kded6", "plasmashell"};
    // Where the bar reports what it dropped (an event for a menu item that is gone); none: stderr.
    std::function<void(const std::string& line)> log;
};

std::shared_ptr<StatusBar> makeSniStatusBar(SniSettings settings = {});

}  // namespace velora::statusitem

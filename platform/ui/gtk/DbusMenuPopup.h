#pragma once

#include <gtk/gtk.h>

#include <string>

namespace velora::ui::gtk {

// A menu another object exports over dbusmenu, shown as a GTK pop-up: for a status item whose panel
// asks the item to show its menu (a left click on LXQt's panel) instead of showing it itself. The
// pop-up reads the layout, and sends the openings, closings and choices, over the bus as a panel
// would, so the exporter sees one menu however it was opened.
class DbusMenuPopup {
public:
    DbusMenuPopup() = default;
    ~DbusMenuPopup();
    DbusMenuPopup(const DbusMenuPopup&) = delete;
    DbusMenuPopup& operator=(const DbusMenuPopup&) = delete;

    // Shows the menu with its corner at the desktop's pixel `x`, `y`, once its layout has arrived.
    bool popUp(const std::string& service, const std::string& objectPath, int x, int y);

private:
    bool showIfReady();
    void forget();

    std::string service_;
    std::string objectPath_;
    GtkWidget* menu_ = nullptr;
    GtkAccelGroup* accelerators_ = nullptr;
    guint readyCheck_ = 0;
    guint checksLeft_ = 0;
    int x_ = 0;
    int y_ = 0;
};

}  // namespace velora::ui::gtk

// The status item's menu on a panel that sends a click to the item instead of showing the menu
// itself: the item opens the same menu, at the click, on the real toolkit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/statusitem/Menu.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/statusitem/testing/ExportedItem.h"
#include "platform/statusitem/testing/SniTestHost.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora::ui {
namespace {

namespace gui = velora::ui::testing;
using namespace std::chrono_literals;
using statusitem::testing::SniTestHost;

// Delegate and target share one log, so it also shows the order between the menu's own events and
// the chosen action.
struct Recorder : statusitem::MenuDelegate, statusitem::MenuTarget {
    std::vector<std::string> log;
    void menuNeedsUpdate(statusitem::Menu&) override { log.emplace_back("update"); }
    void menuWillOpen(statusitem::Menu&) override { log.emplace_back("open"); }
    void menuDidClose(statusitem::Menu&) override { log.emplace_back("close"); }
    void perform(std::string_view action, statusitem::MenuItem&) override { log.emplace_back(action); }
};

// The menu on screen: the one mapped pop-up holding a GtkMenu.
GtkMenu* shownMenu() {
    // A GtkMenu sits in a top-level window of its own, so the search goes through all top-levels.
    // The result is null when no menu is mapped, and the last one found if there are several.
    GtkMenu* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* link = all; link; link = link->next) {
        auto* window = GTK_WIDGET(link->data);
        GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(window)) found = GTK_MENU(child);
    }
    // Frees the list alone; the widgets in it still belong to GTK, and so does the menu returned.
    g_list_free(all);
    return found;
}

// Labels of the menu's shown items, "---" for a separator.
std::vector<std::string> shownItems(GtkMenu* menu) {
    std::vector<std::string> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* link = children; link; link = link->next) {
        auto* item = GTK_WIDGET(link->data);
        if (!gtk_widget_get_visible(item)) continue;
        // Must come before the label branch, because a separator is a GtkMenuItem too.
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            labels.emplace_back("---");
        } else if (const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item))) {
            labels.emplace_back(label);
        }
    }
    g_list_free(children);
    return labels;
}

// Finds an item by its exact label, or returns null. Separators are given no text, so they cannot
// match.
GtkWidget* shownItem(GtkMenu* menu, const std::string& label) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* link = children; link; link = link->next) {
        auto* item = GTK_WIDGET(link->data);
        const gchar* text = GTK_IS_SEPARATOR_MENU_ITEM(item) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        if (text && label == text) found = item;
    }
    g_list_free(children);
    return found;
}

// Follows a click all the way round: the host calls the item's method, the status bar calls
// popUpMenu, the backend opens the exported menu at that point, and choosing Quit comes back to
// the recorder.
TEST(ExportedMenuPopup, AClickTheHostSendsToTheItemOpensItsMenuAtTheClick) {
    struct Click {
        const char* method;
        int x;
        int y;
    };
    // LXQt's panel sends a left click as Activate; hosts without a menu of their own send ContextMenu.
    const Click clicks[] = {{"Activate", 300, 200}, {"ContextMenu", 40, 500}};

    gui::GuiSession session;
    SniTestHost host;
    auto bar = statusitem::makeSniStatusBar(
        {.popUpMenu = [](const std::string& service, const std::string& menuPath, int x, int y) {
            // The callback is given a service name and a menu path, not the Menu object, so the
            // pop-up has to work from what the item exports.
            Backend* backend = Application::shared().backendForShowing();
            // This returns from the callback only; the test goes on and then fails while waiting
            // for a menu.
            ASSERT_NE(backend, nullptr);
            EXPECT_TRUE(backend->popUpExportedMenu(service, menuPath, x, y));
        }});
    auto item = bar->createItem(-1);
    auto recorder = std::make_shared<Recorder>();
    auto root = statusitem::Menu::make("root");
    root->setDelegate(recorder);
    auto add = [&](std::shared_ptr<statusitem::MenuItem> entry, bool hidden = false) {
        entry->setTarget(recorder);
        entry->setHidden(hidden);
        root->add(entry);
    };
    add(statusitem::MenuItem::make("Sign In…", "showLogin"));
    // Hidden but still part of root, so the export is expected to hold four entries while the
    // pop-up shows three.
    add(statusitem::MenuItem::make("Sign Out", "logout"), true);
    add(statusitem::MenuItem::separator());
    add(statusitem::MenuItem::make("Quit", "quit", "q"));
    item->setMenu(root);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    const std::string service = host.registeredItems().front();
    // A registered item may not have its whole menu exported yet, so the clicks wait until the
    // number of entries matches, hidden one and separator included.
    ASSERT_TRUE(SniTestHost::runUntil(
        [&] { return statusitem::testing::exportedMenu(host, service).size() == root->items().size(); }));

    for (const Click& click : clicks) {
        SCOPED_TRACE(click.method);
        // Both clicks use the same item and recorder, so the second would otherwise find the first
        // one's four entries.
        recorder->log.clear();
        ASSERT_TRUE(host.click(service, click.method, click.x, click.y));
        GtkMenu* menu = nullptr;
        ASSERT_TRUE(session.runUntil(
            [&] {
                // Looked up anew on each pass, as the menu appears only while the loop runs. The
                // log is awaited too, so that the check below does not run before both delegate
                // calls have arrived.
                menu = shownMenu();
                return menu && recorder->log.size() >= 2;
            },
            30s))
            << "no menu opened";
        EXPECT_EQ(recorder->log, (std::vector<std::string>{"update", "open"})) << "opened as the panel's own menu is";
        EXPECT_EQ(shownItems(menu), (std::vector<std::string>{"Sign In…", "---", "Quit"}));
        gint x = 0;
        gint y = 0;
        // The origin of the pop-up's top-level window is in screen coordinates, like the point
        // passed to the click.
        gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(menu))), &x, &y);
        EXPECT_EQ(x, click.x);
        EXPECT_EQ(y, click.y);

        // A choice in it reaches the item's target, and the menu closes.
        GtkWidget* quit = shownItem(menu, "Quit");
        ASSERT_NE(quit, nullptr);
        gui::clickWidget(quit);
        // Waits for the menu to be gone as well as for the log, or the next round's shownMenu()
        // could pick up this one.
        EXPECT_TRUE(session.runUntil([&] { return recorder->log.size() >= 4 && !shownMenu(); }, 30s));
        // The delegate hears of the close before the target performs the action, so an action
        // cannot count on the menu still being open.
        EXPECT_EQ(recorder->log, (std::vector<std::string>{"update", "open", "close", "quit"}));
    }
}

}  // namespace
}  // namespace velora::ui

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

struct Recorder : statusitem::MenuDelegate, statusitem::MenuTarget {
    std::vector<std::string> log;
    void menuNeedsUpdate(statusitem::Menu&) override { log.emplace_back("update"); }
    void menuWillOpen(statusitem::Menu&) override { log.emplace_back("open"); }
    void menuDidClose(statusitem::Menu&) override { log.emplace_back("close"); }
    void perform(std::string_view action, statusitem::MenuItem&) override { log.emplace_back(action); }
};

// The menu on screen: the one mapped pop-up holding a GtkMenu.
GtkMenu* shownMenu() {
    GtkMenu* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* link = all; link; link = link->next) {
        auto* window = GTK_WIDGET(link->data);
        GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(window)) found = GTK_MENU(child);
    }
    g_list_free(all);
    return found;
}

// The shortcut the item's label shows beside it ("Ctrl+Q"), as GTK writes it; "" for none.
std::string shownShortcut(GtkWidget* item) {
    std::string shown;
    GList* closures = gtk_widget_list_accel_closures(item);
    for (GList* link = closures; link; link = link->next) {
        auto* closure = static_cast<GClosure*>(link->data);
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        GtkAccelKey* key =
            group
                ? gtk_accel_group_find(
                      group, [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean { return found == wanted; },
                      closure)
                : nullptr;
        if (key == nullptr || key->accel_key == 0 || !(key->accel_flags & GTK_ACCEL_VISIBLE)) continue;
        gchar* label = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
        shown = label;
        g_free(label);
    }
    g_list_free(closures);
    return shown;
}

// The menu's shown items: "---" for a separator, else the label and, after a tab, the shortcut.
std::vector<std::string> shownItems(GtkMenu* menu) {
    std::vector<std::string> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* link = children; link; link = link->next) {
        auto* item = GTK_WIDGET(link->data);
        if (!gtk_widget_get_visible(item)) continue;
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            labels.emplace_back("---");
        } else if (const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item))) {
            const std::string shortcut = shownShortcut(item);
            labels.push_back(label + (shortcut.empty() ? "" : "\t" + shortcut));
        }
    }
    g_list_free(children);
    return labels;
}

// What each menu showed at the moment it was mapped: a menu shown before its items exist opens as a
// sliver and grows under the pointer.
class MappedMenus {
public:
    MappedMenus()
        // The signal exists once the class does; no menu may have been made yet.
        : menuClass_(g_type_class_ref(GTK_TYPE_MENU)),
          signal_(g_signal_lookup("map", GTK_TYPE_WIDGET)),
          hook_(g_signal_add_emission_hook(
              signal_, 0,
              [](GSignalInvocationHint*, guint, const GValue* values, gpointer self) -> gboolean {
                  auto* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
                  if (GTK_IS_MENU(widget))
                      static_cast<MappedMenus*>(self)->seen.push_back(shownItems(GTK_MENU(widget)));
                  return TRUE;
              },
              this, nullptr)) {}
    ~MappedMenus() {
        g_signal_remove_emission_hook(signal_, hook_);
        g_type_class_unref(menuClass_);
    }
    MappedMenus(const MappedMenus&) = delete;
    MappedMenus& operator=(const MappedMenus&) = delete;

    std::vector<std::vector<std::string>> seen;

private:
    gpointer menuClass_;
    guint signal_;
    gulong hook_;
};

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

// The pop-up keeps one reader of the item's menu: it still acts after the item was restored, kept
// or replaced by a new one, and shows every item, with its shortcut, as the panels' menus do.
TEST(DbusMenuPopup, AClickTheHostSendsToTheItemOpensItsMenuAtTheClick) {
    enum class Restore { none, keepingTheItem, replacingTheItem };
    struct Click {
        const char* method;
        int x;
        int y;
        Restore before;
    };
    // LXQt's panel sends a left click as Activate and asks for no menu after its error answer; hosts
    // without a menu of their own send ContextMenu.
    const Click clicks[] = {
        {"Activate", 300, 200, Restore::none},
        {"ContextMenu", 40, 500, Restore::none},
        {"Activate", 120, 300, Restore::keepingTheItem},
        {"Activate", 200, 100, Restore::replacingTheItem},
    };

    gui::GuiSession session;
    SniTestHost host;
    std::vector<std::string> dropped;
    auto bar =
        statusitem::makeSniStatusBar({.popUpMenu =
                                          [](const std::string& service, const std::string& menuPath, int x, int y) {
                                              Backend* backend = Application::shared().backendForShowing();
                                              ASSERT_NE(backend, nullptr);
                                              EXPECT_TRUE(backend->popUpDbusMenu(service, menuPath, x, y));
                                          },
                                      .log = [&](const std::string& line) { dropped.push_back(line); }});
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
    add(statusitem::MenuItem::make("Sign Out", "logout"), true);
    add(statusitem::MenuItem::separator());
    add(statusitem::MenuItem::make("Settings…", "showSettings", ","));
    add(statusitem::MenuItem::make("Quit", "quit", "q"));
    item->setMenu(root);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    std::string service = host.registeredItems().front();
    ASSERT_TRUE(SniTestHost::runUntil(
        [&] { return statusitem::testing::exportedMenu(host, service).size() == root->items().size(); }));
    const std::vector<std::string> expected{"Sign In…", "---", "Settings…\tCtrl+,", "Quit\tCtrl+Q"};

    MappedMenus mapped;
    for (const Click& click : clicks) {
        SCOPED_TRACE(std::string(click.method) + " " + std::to_string(static_cast<int>(click.before)));
        if (click.before == Restore::keepingTheItem) item->setMenu(root);
        if (click.before == Restore::replacingTheItem) {
            auto replacement = bar->createItem(-1);
            bar->removeItem(*item);
            item = replacement;
            item->setMenu(root);
            ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 2; }));
            service = host.registeredItems().back();
        }
        recorder->log.clear();
        mapped.seen.clear();
        // Activate is answered with an error (for hosts that then show their own menu).
        EXPECT_EQ(host.click(service, click.method, click.x, click.y), std::string(click.method) != "Activate");
        GtkMenu* menu = nullptr;
        ASSERT_TRUE(session.runUntil(
            [&] {
                menu = shownMenu();
                return menu && recorder->log.size() >= 2;
            },
            30s))
            << "no menu opened";
        EXPECT_EQ(recorder->log, (std::vector<std::string>{"update", "open"})) << "opened as the panel's own menu is";
        ASSERT_FALSE(mapped.seen.empty());
        EXPECT_EQ(mapped.seen.front(), expected) << "every item is there when the menu shows";
        EXPECT_EQ(shownItems(menu), expected);
        gint x = 0;
        gint y = 0;
        gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(menu))), &x, &y);
        EXPECT_EQ(x, click.x);
        EXPECT_EQ(y, click.y);

        // A choice in it reaches the item's target, and the menu closes.
        GtkWidget* quit = shownItem(menu, "Quit");
        ASSERT_NE(quit, nullptr);
        gui::clickWidget(quit);
        EXPECT_TRUE(
            session.runUntil([&] { return (recorder->log.size() >= 4 && !shownMenu()) || !dropped.empty(); }, 30s));
        EXPECT_EQ(recorder->log, (std::vector<std::string>{"update", "open", "close", "quit"}));
        EXPECT_EQ(dropped, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace velora::ui

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/statusitem/Menu.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/statusitem/testing/ExportedItem.h"
#include "platform/statusitem/testing/SniTestHost.h"

namespace velora::statusitem {
namespace {

using testing::SniTestHost;

struct Recorder : MenuDelegate, MenuTarget {
    std::vector<std::string> log;
    void menuNeedsUpdate(Menu& menu) override { log.push_back("update " + menu.title()); }
    void menuWillOpen(Menu&) override { log.push_back("open"); }
    void menuDidClose(Menu&) override { log.push_back("close"); }
    void perform(std::string_view action, MenuItem& sender) override {
        log.push_back(std::string(action) + " " + sender.title());
    }
};

// (id, label, type, toggle-type, toggle-state) of every item below the root, depth first.
struct Entry {
    int id;
    std::string label;
    std::string type;
    std::string toggleType;
    int toggle;
};
void walk(GVariant* node, std::vector<Entry>& out) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    Entry entry{id, "", "", "", -1};
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(properties, "toggle-type", "&s", &text)) entry.toggleType = text;
    g_variant_lookup(properties, "toggle-state", "i", &entry.toggle);
    if (id != 0) out.push_back(entry);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        walk(child, out);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
}
std::vector<Entry> entries(SniTestHost& host, const std::string& service) {
    GVariant* reply = host.layout(service);
    std::vector<Entry> out;
    if (!reply) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    walk(layout, out);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
}

TEST(SniStatusItem, RegistersWithTheHostAgainAfterARestartAndPublishesItsButton) {
    SniTestHost host;
    auto bar = makeSniStatusBar();
    auto item = bar->createItem(-1);
    ASSERT_NE(item->button(), nullptr);
    item->setAutosaveName("com.tesmora.mac.status");
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    std::string service = host.registeredItems().front();
    EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;
    EXPECT_TRUE(SniTestHost::runUntil([&] { return item->button()->hasWindow(); }));

    auto image = std::make_shared<Image>();
    image->width = 18.4;
    image->height = 18.4;
    image->accessibilityDescription = "泰摩拉云服务";
    image->commands.push_back({DrawCommand::Kind::fill, {{0, 0}, {18, 0}, {18, 18}}, true});
    item->button()->setImage(image);
    item->button()->setToolTip("a <b> & c");
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.itemSignals().size() >= 3; }));

    GVariant* id = host.property(service, "Id");
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(g_variant_get_string(id, nullptr), "com.tesmora.mac.status");
    GVariant* tip = host.property(service, "ToolTip");
    ASSERT_NE(tip, nullptr);
    const gchar* tipText = nullptr;
    g_variant_get_child(tip, 2, "&s", &tipText);
    EXPECT_STREQ(tipText, "a &lt;b&gt; &amp; c");
    GVariant* pixmaps = host.property(service, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    std::vector<int> sizes;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 width = 0, height = 0;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, nullptr);
        sizes.insert(sizes.end(), {width, height});
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 16, 22, 22, 24, 24, 32, 32, 48, 48}));
    GVariant* title = host.property(service, "Title");
    EXPECT_STREQ(g_variant_get_string(title, nullptr), "泰摩拉云服务");
    GVariant* menu = host.property(service, "Menu");
    EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
    for (GVariant* value : {id, tip, pixmaps, title, menu}) g_variant_unref(value);

    host.restart();
    EXPECT_TRUE(SniTestHost::runUntil([&] { return host.registrations() == 2 && host.registeredItems().size() == 1; }))
        << "a restarted panel gets the item again";
}

// A panel reads every property of the item, the optional ones included, and logs each one missing.
// The icon is offered by name in the item's own folder too.
TEST(SniStatusItem, OffersTheOptionalIconPropertiesEmpty) {
    struct Row {
        const char* name;
        const char* type;
    };
    const Row rows[] = {
        {"AttentionIconName", "s"},
        {"AttentionIconPixmap", "a(iiay)"},
        {"OverlayIconName", "s"},
        {"OverlayIconPixmap", "a(iiay)"},
    };
    SniTestHost host;
    auto bar = makeSniStatusBar();
    auto item = bar->createItem(-1);
    auto image = std::make_shared<Image>();
    image->width = 18;
    image->height = 18;
    image->commands.push_back({DrawCommand::Kind::fill, {{0, 0}, {18, 0}, {18, 18}}, true});
    item->button()->setImage(image);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    const std::string service = host.registeredItems().front();

    GVariant* all = host.allProperties(service);
    ASSERT_NE(all, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GVariant* read = host.property(service, row.name);
        GVariant* listed = g_variant_lookup_value(all, row.name, nullptr);
        for (GVariant* value : {read, listed}) {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(g_variant_get_type_string(value), row.type);
            // Empty: no overlay, no attention icon.
            const bool text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING);
            EXPECT_EQ(text ? std::strlen(g_variant_get_string(value, nullptr)) : g_variant_n_children(value), 0u);
            g_variant_unref(value);
        }
    }
    // The drawn glyph is the item's icon, by name and as pixmaps.
    for (const char* named : {"IconName", "IconThemePath"}) {
        GVariant* value = g_variant_lookup_value(all, named, G_VARIANT_TYPE_STRING);
        ASSERT_NE(value, nullptr) << named;
        EXPECT_GT(std::strlen(g_variant_get_string(value, nullptr)), 0u) << named;
        g_variant_unref(value);
    }
    GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    ASSERT_NE(pixmaps, nullptr);
    EXPECT_GT(g_variant_n_children(pixmaps), 0u);
    g_variant_unref(pixmaps);
    g_variant_unref(all);
}

// A panel whose SVG renderer smooths every edge, known by the process owning the watcher (here the
// test's own), gets a coloured icon as pixmaps only; the template image still by name, for the
// panel to colour.
TEST(SniStatusItem, APanelThatSmoothsSvgEdgesGetsAColouredIconAsPixmapsOnly) {
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    ASSERT_FALSE(self.empty());
    SniTestHost host;
    auto bar = makeSniStatusBar({.pixmapOnlyWatchers = {"lxqt-panel", self}});
    auto item = bar->createItem(-1);
    auto glyph = [](bool isTemplate) {
        auto image = std::make_shared<Image>();
        image->width = 18;
        image->height = 18;
        image->isTemplate = isTemplate;
        image->commands.push_back({DrawCommand::Kind::fill, {{0, 0}, {18, 0}, {18, 18}}, true});
        return image;
    };
    // Drawn before the watcher's process is known: offered again once it is.
    item->button()->setImage(glyph(false));
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    const std::string service = host.registeredItems().front();
    auto named = [&] {
        GVariant* value = host.property(service, "IconName");
        const std::string name = value ? g_variant_get_string(value, nullptr) : "?";
        if (value) g_variant_unref(value);
        return name;
    };
    for (bool isTemplate : {false, true, false}) {
        if (isTemplate || item->button()->image()->isTemplate) item->button()->setImage(glyph(isTemplate));
        EXPECT_TRUE(SniTestHost::runUntil([&] { return named().empty() != isTemplate; }))
            << (isTemplate ? "template" : "coloured") << ": " << named();
        GVariant* pixmaps = host.property(service, "IconPixmap");
        ASSERT_NE(pixmaps, nullptr);
        EXPECT_GT(g_variant_n_children(pixmaps), 0u);
        g_variant_unref(pixmaps);
    }
}

TEST(SniStatusItem, TheMenuIsExportedAndDrivenAsAPanelDoes) {
    SniTestHost host;
    auto bar = makeSniStatusBar();
    auto item = bar->createItem(-1);
    auto recorder = std::make_shared<Recorder>();
    auto root = Menu::make("root");
    root->setDelegate(recorder);
    auto node = MenuItem::make("node_1", "selectNode:");
    node->setState(ItemState::on);
    node->setTarget(recorder);
    auto quit = MenuItem::make("Quit", "quit", "q");
    quit->setTarget(recorder);
    auto stop = MenuItem::make("Stop", "selectProxyChoice:");
    stop->setState(ItemState::on);
    auto global = MenuItem::make("Global", "selectProxyChoice:");
    root->add(node);
    root->add(MenuItem::separator());
    root->add(stop);
    root->add(global);
    root->add(quit);
    item->setMenu(root);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    std::string service = host.registeredItems().front();

    // The menu server registers its object once its own bus connection is up.
    std::vector<Entry> shown;
    ASSERT_TRUE(SniTestHost::runUntil([&] { return (shown = entries(host, service)).size() == 5; }));
    EXPECT_EQ(shown[0].label, "node__1") << "underscores shown as written";
    EXPECT_EQ(shown[1].type, "separator");
    EXPECT_EQ(shown[4].label, "Quit");
    // The proxy choices exclude each other: radio items; a node is checked; other items toggle nothing.
    struct Toggle {
        std::string type;
        int state;
    };
    const Toggle toggles[] = {{"checkmark", 1}, {"", -1}, {"radio", 1}, {"radio", 0}, {"", -1}};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].toggleType, toggles[i].type) << shown[i].label;
        EXPECT_EQ(shown[i].toggle, toggles[i].state) << shown[i].label;
    }

    host.aboutToShow(service, 0);
    host.aboutToShow(service, 0);
    host.event(service, shown[4].id, "clicked");
    ASSERT_TRUE(SniTestHost::runUntil([&] { return recorder->log.size() >= 4; }));
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"update root", "open", "close", "quit Quit"}));

    node->setTitle("renamed");
    node->setState(ItemState::off);
    root->remove(*quit);
    std::vector<Entry> after;
    ASSERT_TRUE(SniTestHost::runUntil([&] { return (after = entries(host, service)).size() == 4; }));
    EXPECT_EQ(after[0].label, "renamed");
    EXPECT_EQ(after[0].toggle, 0);
}

// The revision and the ids of every item, as a reader holds them after reading the layout.
struct Layout {
    guint32 revision = 0;
    std::vector<int> ids;
};
Layout layoutOf(SniTestHost& host, const std::string& service) {
    Layout result;
    GVariant* reply = host.layout(service);
    if (!reply) return result;
    g_variant_get_child(reply, 0, "u", &result.revision);
    g_variant_unref(reply);
    for (const Entry& entry : entries(host, service)) result.ids.push_back(entry.id);
    return result;
}

// Readers keep the layout they read and send its ids long after. Setting the menu an item exports
// already changes nothing; an item that replaces it takes over the same menu, ids and all; a new menu
// is announced with a higher revision and ids no earlier item had, and an event for an id that is
// gone is logged.
// A left click arrives as Activate: its error answer makes a host that draws the menu itself show
// that (it asks for the menu at once), and the item's own pop-up opens only where the host asked
// for nothing. A host that draws no menu sends ContextMenu and gets the pop-up at once.
TEST(SniStatusItem, ALeftClickShowsTheHostsMenuWhereItDrawsOneElseThePopUp) {
    // The grace the client runs with, and a shorter one a caller chose.
    for (const std::chrono::milliseconds grace : {SniSettings{}.hostMenuGrace, std::chrono::milliseconds(150)}) {
        SCOPED_TRACE("grace " + std::to_string(grace.count()) + " ms");
        SniTestHost host;
        std::vector<std::string> popUps;
        auto bar = makeSniStatusBar(
            {.popUpMenu = [&](const std::string&, const std::string& path, int x,
                              int y) { popUps.push_back(path + " " + std::to_string(x) + "," + std::to_string(y)); },
             .hostMenuGrace = grace});
        auto item = bar->createItem(-1);
        auto root = Menu::make("root");
        root->add(MenuItem::make("Quit", "quit"));
        item->setMenu(root);
        ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
        const std::string service = host.registeredItems().front();
        ASSERT_TRUE(SniTestHost::runUntil([&] { return entries(host, service).size() == 1; }));

        // As KDE's host: the error, then its own menu; a grace too short for that shows both.
        EXPECT_FALSE(host.click(service, "Activate", 10, 20)) << "answered with an error";
        host.aboutToShow(service, 0);
        // No pop-up over the host's menu, well past the grace.
        EXPECT_FALSE(SniTestHost::runUntil([&] { return !popUps.empty(); },
                                           std::max(grace * 2, std::chrono::milliseconds(600))));
        // As LXQt's: the error ignored, no menu asked for.
        EXPECT_FALSE(host.click(service, "Activate", 30, 40));
        ASSERT_TRUE(SniTestHost::runUntil([&] { return !popUps.empty(); }));
        EXPECT_TRUE(host.click(service, "ContextMenu", 50, 60));
        ASSERT_TRUE(SniTestHost::runUntil([&] { return popUps.size() >= 2; }));
        EXPECT_EQ(popUps, (std::vector<std::string>{"/MenuBar 30,40", "/MenuBar 50,60"}));
    }
}

TEST(SniStatusItem, TheExportedMenuOutlivesRestoresAndANewOneIsAnnounced) {
    SniTestHost host;
    std::vector<std::string> logged;
    auto bar = makeSniStatusBar({.log = [&](const std::string& line) { logged.push_back(line); }});
    auto recorder = std::make_shared<Recorder>();
    auto menu = [&](const std::string& title, std::vector<std::string> labels) {
        auto made = Menu::make(title);
        for (const auto& label : labels) {
            auto entry = MenuItem::make(label, "act");
            entry->setTarget(recorder);
            made->add(entry);
        }
        return made;
    };
    auto first = menu("first", {"Settings…", "Quit"});
    auto item = bar->createItem(-1);
    item->setMenu(first);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    const std::string service = host.registeredItems().front();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The connection's own name, as the item's pop-up reads the menu.
    const std::string connection = g_dbus_connection_get_unique_name(bus);
    g_object_unref(bus);
    Layout before;
    ASSERT_TRUE(SniTestHost::runUntil([&] { return (before = layoutOf(host, service)).ids.size() == 2; }));

    item->setMenu(first);
    Layout again = layoutOf(host, connection);
    EXPECT_EQ(again.ids, before.ids) << "the same menu again is the same export";
    EXPECT_EQ(again.revision, before.revision);

    auto replacement = bar->createItem(-1);
    bar->removeItem(*item);
    item.reset();
    replacement->setMenu(first);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 2; }));
    EXPECT_EQ(layoutOf(host, host.registeredItems().back()).ids, before.ids) << "the new item shows the same export";
    EXPECT_EQ(layoutOf(host, connection).ids, before.ids);

    replacement->setMenu(menu("second", {"Other"}));
    Layout after;
    ASSERT_TRUE(SniTestHost::runUntil([&] { return (after = layoutOf(host, connection)).ids.size() == 1; }));
    EXPECT_GT(after.revision, before.revision) << "readers of the path read the new menu";
    for (int id : before.ids) EXPECT_NE(after.ids[0], id) << "ids of the new menu are new";

    host.event(connection, before.ids[0], "clicked");
    host.event(connection, after.ids[0], "clicked");
    ASSERT_TRUE(SniTestHost::runUntil([&] { return recorder->log.size() == 1 && logged.size() == 1; }));
    EXPECT_EQ(recorder->log[0], "act Other");
    EXPECT_NE(logged[0].find("\"clicked\" for item " + std::to_string(before.ids[0])), std::string::npos) << logged[0];
}

// A reader may send events for items it read long ago, alone or grouped (a host closing its menu
// with a choice): an id that is gone is reported and acts on nothing, the others still act.
TEST(SniStatusItem, AnEventForAnItemThatIsGoneIsReportedAndActsOnNothing) {
    enum class Call { single, group };
    for (Call call : {Call::single, Call::group}) {
        SCOPED_TRACE(call == Call::single ? "Event" : "EventGroup");
        SniTestHost host;
        std::vector<std::string> logged;
        auto bar = makeSniStatusBar({.log = [&](const std::string& line) { logged.push_back(line); }});
        auto recorder = std::make_shared<Recorder>();
        auto root = Menu::make("root");
        std::vector<std::shared_ptr<MenuItem>> entries;
        for (const char* title : {"first", "gone", "last"}) {
            entries.push_back(MenuItem::make(title, "act"));
            entries.back()->setTarget(recorder);
            root->add(entries.back());
        }
        auto item = bar->createItem(-1);
        item->setMenu(root);
        ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
        const std::string service = host.registeredItems().front();
        std::vector<testing::ExportedItem> shown;
        ASSERT_TRUE(SniTestHost::runUntil([&] { return (shown = testing::exportedMenu(host, service)).size() == 3; }));
        root->remove(*entries[1]);
        ASSERT_TRUE(SniTestHost::runUntil([&] { return testing::exportedMenu(host, service).size() == 2; }));

        const int gone = shown[1].id;
        if (call == Call::single) {
            host.event(service, gone, "clicked");
            host.event(service, shown[2].id, "clicked");
        } else {
            host.eventGroup(service, {{gone, "clicked"}, {shown[2].id, "clicked"}});
        }
        ASSERT_TRUE(SniTestHost::runUntil([&] { return !recorder->log.empty() && !logged.empty(); }));
        std::erase_if(recorder->log, [](const std::string& line) { return !line.starts_with("act "); });
        EXPECT_EQ(recorder->log, std::vector<std::string>{"act last"});
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("\"clicked\" for item " + std::to_string(gone)), std::string::npos) << logged[0];
    }
}

// The shell makes a replacement item while the old one still holds the paths and gives it the
// menu at once: once the old one goes, the paths it takes show that menu.
TEST(SniStatusItem, AReplacementShowsTheMenuItWasGivenWhileWaitingForThePaths) {
    SniTestHost host;
    auto bar = makeSniStatusBar();
    auto oldMenu = Menu::make("old");
    oldMenu->add(MenuItem::make("Old", "quit"));
    auto first = bar->createItem(-1);
    first->setMenu(oldMenu);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));

    auto second = bar->createItem(-1);
    auto newMenu = Menu::make("new");
    newMenu->add(MenuItem::make("New", "quit"));
    second->setMenu(newMenu);
    bar->removeItem(*first);
    first.reset();
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 2; }));
    const std::string service = host.registeredItems().back();
    std::vector<std::string> menu;
    EXPECT_TRUE(SniTestHost::runUntil([&] {
        menu = testing::describe(testing::exportedMenu(host, service));
        return menu == std::vector<std::string>{"New"};
    })) << ::testing::PrintToString(menu);
}

// Panels whose watcher lists "service/path" (KDE Plasma, LXQt) show the item as those listing the
// bus name alone do. When the shell replaces an item that came loose, the new one is made before the
// old one goes: it must not take the paths the old one still holds, and must answer on them once
// they are free.
class SniStatusItemUnderEachWatcher : public ::testing::TestWithParam<SniTestHost::Listing> {};

TEST_P(SniStatusItemUnderEachWatcher, CountsAsShownAndAReplacementAnswersOnceTheOldItemIsGone) {
    SniTestHost host(GetParam());
    auto bar = makeSniStatusBar();
    auto root = Menu::make("root");
    root->add(MenuItem::make("Quit", "quit"));
    auto first = bar->createItem(-1);
    first->setAutosaveName("first");
    first->setMenu(root);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return first->button()->hasWindow(); }))
        << "the listed item counts as shown";

    auto second = bar->createItem(-1);
    ASSERT_NE(second->button(), nullptr);
    EXPECT_FALSE(second->button()->hasWindow());
    bar->removeItem(*first);
    first.reset();
    second->setAutosaveName("second");
    second->setMenu(root);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 2; }));
    const std::string service = host.registeredItems().back();
    EXPECT_TRUE(SniTestHost::runUntil([&] { return second->button()->hasWindow(); }));
    GVariant* id = host.property(service, "Id");
    ASSERT_NE(id, nullptr) << "the replacement's name has an item object";
    EXPECT_STREQ(g_variant_get_string(id, nullptr), "second");
    g_variant_unref(id);
    std::vector<std::string> menu;
    EXPECT_TRUE(SniTestHost::runUntil([&] {
        menu = testing::describe(testing::exportedMenu(host, service));
        return menu == std::vector<std::string>{"Quit"};
    })) << ::testing::PrintToString(menu);
}

INSTANTIATE_TEST_SUITE_P(Listings, SniStatusItemUnderEachWatcher,
                         ::testing::Values(SniTestHost::Listing::busName, SniTestHost::Listing::serviceAndPath),
                         [](const auto& info) {
                             return info.param == SniTestHost::Listing::busName ? "BusName" : "ServiceAndPath";
                         });

// Any process of the user can send a "clicked" event naming any id of the exported menu: only an item
// a panel can show and choose acts.
TEST(SniStatusItem, AClickActsOnlyOnAnItemAPanelCanShowAndChoose) {
    struct Row {
        const char* title;
        bool hidden;
        bool enabled;
        bool acts;
    };
    const Row rows[] = {
        {"shown", false, true, true},
        {"hidden", true, true, false},
        {"disabled", false, false, false},
        {"hidden and disabled", true, false, false},
    };
    SniTestHost host;
    auto bar = makeSniStatusBar();
    auto item = bar->createItem(-1);
    auto recorder = std::make_shared<Recorder>();
    auto root = Menu::make("root");
    for (const Row& row : rows) {
        auto entry = MenuItem::make(row.title, "act");
        entry->setHidden(row.hidden);
        entry->setEnabled(row.enabled);
        entry->setTarget(recorder);
        root->add(entry);
    }
    // A shown, enabled item inside a hidden submenu cannot be reached either.
    auto folder = MenuItem::make("folder");
    folder->setHidden(true);
    folder->setSubmenu(Menu::make("inner"));
    auto inner = MenuItem::make("inside hidden", "act");
    inner->setTarget(recorder);
    folder->submenu()->add(inner);
    root->add(folder);
    auto last = MenuItem::make("last", "act");
    last->setTarget(recorder);
    root->add(last);
    item->setMenu(root);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    const std::string service = host.registeredItems().front();
    std::vector<testing::ExportedItem> shown;
    ASSERT_TRUE(SniTestHost::runUntil(
        [&] { return (shown = testing::exportedMenu(host, service)).size() == std::size(rows) + 2; }));

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        host.event(service, shown[i].id, "clicked");
        if (rows[i].acts) expected.push_back(std::string("act ") + rows[i].title);
    }
    ASSERT_EQ(shown[std::size(rows)].children.size(), 1u);
    host.event(service, shown[std::size(rows)].children[0].id, "clicked");
    // Events are handled in order: once the last one acted, every earlier one has had its turn.
    host.event(service, shown.back().id, "clicked");
    expected.emplace_back("act last");
    ASSERT_TRUE(SniTestHost::runUntil([&] { return std::ranges::count(recorder->log, "act last") == 1; }));
    std::erase_if(recorder->log, [](const std::string& line) { return !line.starts_with("act "); });
    EXPECT_EQ(recorder->log, expected);
}

}  // namespace
}  // namespace velora::statusitem

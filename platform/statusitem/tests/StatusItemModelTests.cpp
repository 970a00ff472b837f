/*
 * Checks the menu model, the headless status bar and the image cache without a real panel. The
 * tests compare property write counters, which rise even when the value stays the same, and logs
 * of callbacks in their exact order. Those callbacks arrive through a menu's delegate, an item's
 * target, an observer of the menu tree or an appearance subscription.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/statusitem/HeadlessStatusBar.h"
#include "platform/statusitem/ImageCache.h"
#include "platform/statusitem/Menu.h"

namespace velora::statusitem {
namespace {

// One log takes both delegate and target calls, so a test can check their order against each
// other: a delegate entry reads like "open root", a target entry like "quit Quit".
struct Recorder : MenuDelegate, MenuTarget {
    std::vector<std::string> log;
    void menuNeedsUpdate(Menu& menu) override { log.push_back("update " + menu.title()); }
    void menuWillOpen(Menu& menu) override { log.push_back("open " + menu.title()); }
    void menuDidClose(Menu& menu) override { log.push_back("close " + menu.title()); }
    void perform(std::string_view action, MenuItem& sender) override {
        log.push_back(std::string(action) + " " + sender.title());
    }
};

TEST(Menu, ItemsKeepTheirIdentityThroughInsertAndRemove) {
    auto menu = Menu::make("root");
    auto a = MenuItem::make("A", "selectNode:");
    auto b = MenuItem::make("B", "selectNode:");
    auto c = MenuItem::make("C", "quit");
    menu->add(a);
    menu->add(c);
    menu->insert(b, 1);
    EXPECT_EQ(menu->indexOf(*b), 1);
    EXPECT_EQ(menu->itemWithAction("selectNode:"), a.get());
    EXPECT_EQ(menu->itemWithAction("quit"), c.get());
    EXPECT_EQ(menu->itemWithAction("logout"), nullptr);

    auto other = Menu::make("other");
    other->add(b);
    EXPECT_EQ(other->count(), 0u) << "an item is in one menu at a time";
    menu->remove(*b);
    EXPECT_EQ(menu->indexOf(*b), -1);
    other->add(b);
    EXPECT_EQ(other->indexOf(*b), 0);
    menu->removeAt(7);
    EXPECT_EQ(menu->count(), 2u);
    // Two adds, one insert and one remove make 4. The removeAt(7) above is out of range for the
    // two items left, so it changes nothing and is not counted.
    EXPECT_EQ(menu->structureWrites(), 4);
}

TEST(Menu, EveryWriteIsCountedAndReachesTheObserverOfTheTree) {
    struct Observer : MenuObserver {
        std::vector<std::string> seen;
        void itemChanged(MenuItem& item, std::string_view property) override {
            seen.push_back(item.title() + "." + std::string(property));
        }
        void itemsChanged(Menu& menu) override { seen.push_back(menu.title() + ".items"); }
    } observer;
    auto root = Menu::make("root");
    // The menu gets a plain pointer, so the observer must outlive the tree; it is declared before
    // the menus and is therefore destroyed after them.
    root->setObserver(&observer);
    auto parent = MenuItem::make("servers");
    auto submenu = Menu::make("sub");
    root->add(parent);
    // The observer is set on root alone; attaching sub here is what lets the later changes to sub
    // and node reach it.
    parent->setSubmenu(submenu);
    auto node = MenuItem::make("node", "selectNode:");
    submenu->add(node);
    node->setState(ItemState::on);
    node->setState(ItemState::on);
    EXPECT_EQ(node->writes("state"), 2) << "a write is a write, changed or not";
    EXPECT_EQ(node->writes("title"), 0);
    EXPECT_EQ(observer.seen,
              (std::vector<std::string>{"root.items", "servers.submenu", "sub.items", "node.state", "node.state"}));
}

TEST(HeadlessStatusItem, TheHostOpensOnceChoosesAfterClosingAndSkipsWhatCannotBeChosen) {
    HeadlessStatusBar bar;
    auto item = std::static_pointer_cast<HeadlessStatusItem>(bar.createItem(-1));
    auto recorder = std::make_shared<Recorder>();
    auto root = Menu::make("root");
    root->setDelegate(recorder);
    auto servers = MenuItem::make("servers");
    auto submenu = Menu::make("sub");
    submenu->setDelegate(recorder);
    servers->setSubmenu(submenu);
    auto quit = MenuItem::make("Quit", "quit");
    quit->setTarget(recorder);
    auto disabled = MenuItem::make("Off", "logout");
    disabled->setTarget(recorder);
    disabled->setEnabled(false);
    root->add(servers);
    root->add(disabled);
    root->add(quit);
    item->setMenu(root);

    EXPECT_FALSE(item->choose(*quit)) << "closed";
    item->openMenu();
    // The menu is already open, so this call adds no second "update root" or "open root" to the
    // log.
    item->openMenu();
    // For a submenu the log gets "update sub" but neither an open nor a close entry.
    item->openSubmenu(*servers);
    EXPECT_FALSE(item->choose(*disabled));
    EXPECT_FALSE(item->choose(*servers));
    EXPECT_TRUE(item->choose(*quit));
    EXPECT_FALSE(item->menuIsOpen());
    // The three refused choices leave no entry, and the target is called only once the menu has
    // closed.
    EXPECT_EQ(recorder->log,
              (std::vector<std::string>{"update root", "open root", "update sub", "close root", "quit Quit"}));
}

TEST(HeadlessStatusBar, CountsWritesAndPlaysThePanel) {
    HeadlessStatusBar bar;
    bar.setButtonsPresent(false);
    EXPECT_EQ(bar.createItem(-1)->button(), nullptr);
    bar.setButtonsPresent(true);
    auto item = std::static_pointer_cast<HeadlessStatusItem>(bar.createItem(-1));
    StatusButton* button = item->button();
    ASSERT_NE(button, nullptr);
    int changes = 0;
    auto subscription = button->observeEffectiveAppearance([&] { ++changes; });
    item->setAppearance({true});
    item->setAppearance({true});
    EXPECT_EQ(changes, 1) << "new values only";
    subscription.reset();
    item->setAppearance({false});
    EXPECT_EQ(changes, 1);
    button->setToolTip("connected");
    button->setImage(std::make_shared<Image>());
    button->setImage(button->image());
    EXPECT_EQ(item->writes("image"), 2);
    EXPECT_EQ(item->writes("toolTip"), 1);
    bar.removeItem(*item);
    EXPECT_EQ(bar.removedCount(), 1);
    // Two items were created. The one made while buttons were absent stays in the bar although its
    // returned pointer was dropped, so 1 remains.
    EXPECT_EQ(bar.items().size(), 1u);
}

TEST(ImageCache, AHitIsTheSameObjectAndTheLimitHolds) {
    ImageCache<int> cache(2);
    auto first = std::make_shared<const Image>();
    cache.insert(1, first);
    cache.insert(2, std::make_shared<const Image>());
    EXPECT_EQ(cache.find(1), first);
    cache.insert(3, std::make_shared<const Image>());
    EXPECT_EQ(cache.size(), 2u);
    // With a limit of 2, the third insert pushes out one older entry. The newest must survive;
    // which of keys 1 and 2 went is left open.
    EXPECT_NE(cache.find(3), nullptr);
}

}  // namespace
}  // namespace velora::statusitem

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/statusitem/Menu.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/statusitem/testing/ExportedItem.h"
#include "platform/statusitem/testing/SniTestHost.h"

namespace velora::statusitem {
namespace {

using testing::SniTestHost;

struct Chooser : MenuTarget {
    std::vector<std::string> chosen;
    void perform(std::string_view, MenuItem& sender) override { chosen.push_back(sender.title()); }
};

// (label, id) of the first submenu's items.
std::vector<std::pair<std::string, int>> children(SniTestHost& host, const std::string& service) {
    std::vector<std::pair<std::string, int>> out;
    const auto menu = testing::exportedMenu(host, service);
    if (menu.empty()) return out;
    for (const auto& entry : menu.front().children) out.emplace_back(entry.label, entry.id);
    return out;
}

// A server list changing under an open menu: the items that stay keep the ids the host holds, so a
// choice made from the menu as it was shown still reaches the item it showed.
TEST(SniMenuReconcile, ItemsThatStayKeepTheirIdsAcrossInsertsRemovalsAndMoves) {
    SniTestHost host;
    auto bar = makeSniStatusBar();
    auto item = bar->createItem(-1);
    auto chooser = std::make_shared<Chooser>();
    auto root = Menu::make();
    auto servers = Menu::make("servers");
    auto parent = MenuItem::make("Servers");
    parent->setSubmenu(servers);
    root->add(parent);
    std::map<std::string, std::shared_ptr<MenuItem>> nodes;
    for (const char* name : {"a", "b", "c"}) {
        nodes[name] = MenuItem::make(name, "selectNode:");
        nodes[name]->setTarget(chooser);
        servers->add(nodes[name]);
    }
    item->setMenu(root);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    const std::string service = host.registeredItems().front();
    std::vector<std::pair<std::string, int>> before;
    ASSERT_TRUE(SniTestHost::runUntil([&] { return (before = children(host, service)).size() == 3; }));

    nodes["d"] = MenuItem::make("d", "selectNode:");
    servers->insert(nodes["d"], 0);
    servers->remove(*nodes["b"]);
    servers->remove(*nodes["c"]);
    servers->insert(nodes["c"], 1);  // moved in front of "a"
    nodes.erase("b");
    std::vector<std::pair<std::string, int>> after;
    ASSERT_TRUE(SniTestHost::runUntil([&] { return (after = children(host, service)).size() == 3; }));
    ASSERT_EQ(after[0].first, "d");
    ASSERT_EQ(after[1].first, "c");
    ASSERT_EQ(after[2].first, "a");
    EXPECT_EQ(after[1].second, before[2].second) << "c kept its id";
    EXPECT_EQ(after[2].second, before[0].second) << "a kept its id";
    EXPECT_NE(after[0].second, before[1].second) << "b's id is not reused for d";

    host.event(service, before[0].second, "clicked");
    ASSERT_TRUE(SniTestHost::runUntil([&] { return !chooser->chosen.empty(); }));
    EXPECT_EQ(chooser->chosen, std::vector<std::string>{"a"});

    // A property written right after an insert shows too: the new native takes the model's values.
    nodes["e"] = MenuItem::make("", "selectNode:");
    servers->add(nodes["e"]);
    nodes["e"]->setTitle("e_1");
    ASSERT_TRUE(SniTestHost::runUntil([&] {
        after = children(host, service);
        return after.size() == 4 && after[3].first == "e__1";
    }));
}

}  // namespace
}  // namespace velora::statusitem

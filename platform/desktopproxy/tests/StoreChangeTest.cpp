/*
 * Checks that a change to a store survives its property list form and can be taken apart key by
 * key. The dictionary form has exactly two entries, "set" and "reset", and a key may stand in only
 * one of them, since otherwise its outcome would be ambiguous.
 */
#include "platform/desktopproxy/StoreChange.h"

#include <gtest/gtest.h>

namespace velora::desktopproxy {
namespace {

using plist::PlistArray;
using plist::PlistDict;

TEST(StoreChangeTest, OnlyASetAndAResetOfDistinctKeysIsAChange) {
    const StoreChange change{{{"mode", "manual"}, {"http/port", 3128}}, {"socks/host"}};
    EXPECT_EQ(StoreChange::fromPlist(change.toPlist()), change);
    struct Case {
        const char* name;
        PlistDict dictionary;
    };
    // Each row breaks one rule, and the whole dictionary is then refused; no valid part of it is
    // kept.
    const Case refused[] = {
        {"a key both set and reset", {{"set", PlistDict{{"mode", "none"}}}, {"reset", PlistArray{"mode"}}}},
        {"no reset", {{"set", PlistDict{}}}},
        {"something more", {{"set", PlistDict{}}, {"reset", PlistArray{}}, {"also", 1}}},
        {"a reset key that is not text", {{"set", PlistDict{}}, {"reset", PlistArray{1}}}},
        {"set not a dictionary", {{"set", PlistArray{}}, {"reset", PlistArray{}}}},
    };
    for (const auto& c : refused) EXPECT_EQ(StoreChange::fromPlist(c.dictionary), std::nullopt) << c.name;
}

TEST(StoreChangeTest, SplitsIntoTheChangeOfEachKey) {
    const StoreChange change{{{"mode", "manual"}, {"http/port", 3128}}, {"socks/host"}};
    EXPECT_EQ(change.keys(), (std::vector<std::string>{"http/port", "mode", "socks/host"}));
    // A key keeps its side: "mode" stays a set with its value, "socks/host" stays a reset. A key
    // outside the change gives an empty one.
    EXPECT_EQ(change.only("mode"), (StoreChange{{{"mode", "manual"}}, {}}));
    EXPECT_EQ(change.only("socks/host"), (StoreChange{{}, {"socks/host"}}));
    EXPECT_TRUE(change.only("ftp/host").empty());
}

}  // namespace
}  // namespace velora::desktopproxy

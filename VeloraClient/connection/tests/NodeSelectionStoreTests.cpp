/*
 * Checks how the selected node is stored in the defaults and found again at startup. A node is
 * remembered by its name and by a hash of its link; at startup the hash is tried first, then the
 * name, then a chooser passed in by the caller. FakeDefaults holds the values and also logs the
 * writes in order, so the tests can check both what is stored and when.
 */
#include "VeloraClient/connection/NodeSelectionStore.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "VeloraClient/connection/tests/FakeDefaults.h"

namespace velora {
namespace {

using plist::PlistValue;
using testing::FakeDefaults;

// Two nodes share the name Tokyo, so a lookup by name is ambiguous and the tests can tell which of
// them was taken.
std::vector<VeloraNode> storedNodes() {
    return {{0, "Tokyo", "VLESS", "vless://a"}, {1, "Osaka", "SS", "ss://b"}, {2, "Tokyo", "Hy2", "hy2://c"}};
}

// Choosers with a known result stand in for the random one. This one needs a non-empty list, since
// back on an empty vector is undefined.
std::optional<VeloraNode> last(const std::vector<VeloraNode>& list) {
    return list.back();
}
std::optional<VeloraNode> none(const std::vector<VeloraNode>&) {
    return std::nullopt;
}

TEST(NodeSelectionStore, FingerprintIsTheLowerCaseSha256OfTheLink) {
    // The published SHA-256 test value for "abc", which fixes both the algorithm and the
    // lower-case hex form.
    EXPECT_EQ(NodeSelectionStore::fingerprint({0, "n", "SS", "abc"}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    VeloraNode node{0, "n", "SS", "ss://Abc"};
    EXPECT_NE(NodeSelectionStore::fingerprint(node), NodeSelectionStore::fingerprint({0, "n", "SS", "ss://abc"}));
    EXPECT_NE(NodeSelectionStore::fingerprint(node), NodeSelectionStore::fingerprint({0, "n", "SS", "ss://Abc "}));
    // Id, name and protocol all differ here; only the link enters the hash.
    EXPECT_EQ(NodeSelectionStore::fingerprint(node),
              NodeSelectionStore::fingerprint({9, "other", "VMess", "ss://Abc"}));
}

TEST(NodeSelectionStore, RememberAndClear) {
    FakeDefaults defaults;
    NodeSelectionStore::clear(defaults);
    EXPECT_TRUE(defaults.values.empty());
    NodeSelectionStore::remember(storedNodes()[1], defaults);
    EXPECT_EQ(defaults.string("selectedNodeName"), "Osaka");
    EXPECT_EQ(defaults.string("selectedNodeFingerprint"), NodeSelectionStore::fingerprint(storedNodes()[1]));
    // The log still starts with the two removals from clear, although there was nothing stored to
    // remove.
    EXPECT_EQ(defaults.writes, (std::vector<std::string>{"remove selectedNodeName", "remove selectedNodeFingerprint",
                                                         "set selectedNodeName", "set selectedNodeFingerprint"}));
    NodeSelectionStore::remember(std::nullopt, defaults);
    EXPECT_TRUE(defaults.values.empty());
}

TEST(NodeSelectionStore, FingerprintThenNameThenTheChooser) {
    {
        FakeDefaults defaults;
        // The hash points to Osaka and the name to Tokyo, so the result shows which one has
        // priority.
        defaults.values["selectedNodeFingerprint"] = PlistValue(NodeSelectionStore::fingerprint(storedNodes()[1]));
        defaults.values["selectedNodeName"] = PlistValue("Tokyo");
        defaults.values["connectionMode"] = PlistValue("tun");
        EXPECT_EQ(NodeSelectionStore::automaticStartupNode(storedNodes(), defaults, none), storedNodes()[1]);
        EXPECT_EQ(defaults.string("connectionMode"), "automatic");
        EXPECT_EQ(defaults.writes.front(), "set connectionMode");
    }
    {
        FakeDefaults defaults;  // the link changed, the name did not: the first of two same names
        defaults.values["selectedNodeFingerprint"] = PlistValue(std::string(64, '0'));
        defaults.values["selectedNodeName"] = PlistValue("Tokyo");
        EXPECT_EQ(NodeSelectionStore::automaticStartupNode(storedNodes(), defaults, none), storedNodes()[0]);
        EXPECT_EQ(defaults.string("selectedNodeFingerprint"), NodeSelectionStore::fingerprint(storedNodes()[0]));
    }
    {
        FakeDefaults defaults;
        // Names are matched with case, so "tokyo" finds nothing and the chooser decides: it
        // returns id 2, whose name is then stored.
        defaults.values["selectedNodeName"] = PlistValue("tokyo");
        EXPECT_EQ(NodeSelectionStore::automaticStartupNode(storedNodes(), defaults, last), storedNodes()[2]);
        EXPECT_EQ(defaults.string("selectedNodeName"), "Tokyo");
        EXPECT_EQ(defaults.string("connectionMode"), "automatic");
    }
}

TEST(NodeSelectionStore, NothingIsWrittenWithoutANode) {
    FakeDefaults defaults;
    defaults.values["selectedNodeName"] = PlistValue("Gone");
    defaults.values["selectedNodeFingerprint"] = PlistValue("f");
    defaults.values["connectionMode"] = PlistValue("tun");
    EXPECT_EQ(NodeSelectionStore::automaticStartupNode(storedNodes(), defaults, none), std::nullopt);
    // An empty list has to be handled before the chooser is called, because last would read past
    // its end.
    EXPECT_EQ(NodeSelectionStore::automaticStartupNode({}, defaults, last), std::nullopt);
    EXPECT_TRUE(defaults.writes.empty());
}

TEST(NodeSelectionStore, TheDefaultChoiceReachesEveryNode) {
    std::set<std::int64_t> chosen;
    // With a uniform draw, the chance of missing one of three nodes in 300 draws is below 1 in
    // 10^52.
    for (int draw = 0; draw < 300; ++draw) chosen.insert(NodeSelectionStore::uniformChoice(storedNodes())->id);
    EXPECT_EQ(chosen, (std::set<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(NodeSelectionStore::uniformChoice({}), std::nullopt);
}

}  // namespace
}  // namespace velora

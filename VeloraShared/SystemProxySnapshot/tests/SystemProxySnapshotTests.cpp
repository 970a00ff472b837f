/*
 * Checks the group list, applying, restoring and the equality of optional values against
 * dictionaries written out in full. The thirteen keys applied for port 7890 serve both as the
 * expected result of applying and as a starting state for restoring. Results pass through a
 * comparison that looks at the stored kind as well as the value, because boolean true and integer
 * 1 count as equal here. Other restoring checks get their applied state from applying itself, so
 * they depend on that function too.
 */
#include "VeloraShared/SystemProxySnapshot/SystemProxySnapshot.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

using plist::PlistArray;
using plist::PlistDict;
using plist::PlistValue;

const PlistDict kApplied13{
    {"HTTPEnable", 1},
    {"HTTPProxy", "127.0.0.1"},
    {"HTTPPort", 7890},
    {"HTTPSEnable", 1},
    {"HTTPSProxy", "127.0.0.1"},
    {"HTTPSPort", 7890},
    {"SOCKSEnable", 1},
    {"SOCKSProxy", "127.0.0.1"},
    {"SOCKSPort", 7890},
    {"ProxyAutoConfigEnable", 0},
    {"ProxyAutoDiscoveryEnable", 0},
    {"ExceptionsList", PlistArray{}},
    {"ExcludeSimpleHostnames", 0},
};

// Compares kinds as well as values, since applying must write integers, not booleans.
void expectSame(const PlistDict& actual, const PlistDict& expected) {
    // Equal sizes plus every expected key being present rule out extra keys, so one loop over the
    // expected side is enough. A failed ASSERT leaves only this helper, not the test that called
    // it.
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(actual.contains(key)) << key;
        // Without the index check a boolean true would pass for integer 1, since the value
        // comparison below treats them as equal.
        EXPECT_EQ(actual.at(key).storage().index(), value.storage().index()) << key;
        EXPECT_EQ(actual.at(key), value) << key;
    }
}

TEST(SystemProxySnapshot, ListsTheSevenGroupsInOrder) {
    const auto& groups = SystemProxySnapshot::groups();
    ASSERT_EQ(groups.size(), 7u);
    EXPECT_EQ(groups[0], (SystemProxySnapshot::Group{"HTTPEnable", "HTTPProxy", "HTTPPort"}));
    EXPECT_EQ(groups[2], (SystemProxySnapshot::Group{"SOCKSEnable", "SOCKSProxy", "SOCKSPort"}));
    EXPECT_EQ(groups[6], (SystemProxySnapshot::Group{"ExcludeSimpleHostnames"}));
}

TEST(SystemProxySnapshot, ApplyingSetsThirteenKeysAndKeepsTheRest) {
    expectSame(SystemProxySnapshot::applying({}, 7890), kApplied13);

    // The script address is not one of the thirteen keys, so it has to survive, while the textual
    // port "8080" has to become the integer 7890.
    PlistDict expected = kApplied13;
    expected["ProxyAutoConfigURLString"] = "http://wpad.lan/proxy.pac";
    const PlistDict before{{"ProxyAutoConfigURLString", "http://wpad.lan/proxy.pac"},
                           {"ProxyAutoConfigEnable", 1},
                           {"ExceptionsList", PlistArray{"*.local", "169.254/16"}},
                           {"HTTPPort", "8080"}};
    expectSame(SystemProxySnapshot::applying(before, 7890), expected);
}

TEST(SystemProxySnapshot, RestoringPutsBackUntouchedGroups) {
    // No HTTPS or SOCKS keys here: restoring has to remove those groups as well as put values
    // back.
    const PlistDict before{{"HTTPEnable", 1},
                           {"HTTPProxy", "10.0.0.1"},
                           {"HTTPPort", 3128},
                           {"ExceptionsList", PlistArray{"*.local"}},
                           {"ProxyAutoConfigEnable", 0},
                           {"Unrelated", "kept"}};
    const PlistDict applied = SystemProxySnapshot::applying(before, 7890);

    // Nothing touched, empty before: all thirteen keys go, other keys of current stay.
    PlistDict current = kApplied13;
    current["Unrelated"] = PlistDict{{"Nested", 1.5}};
    expectSame(SystemProxySnapshot::restoring(current, {}, kApplied13),
               PlistDict{{"Unrelated", PlistDict{{"Nested", 1.5}}}});

    // Nothing touched: exactly before (keys outside the groups keep current's value).
    expectSame(SystemProxySnapshot::restoring(applied, before, applied), before);
}

TEST(SystemProxySnapshot, RestoringLeavesGroupsChangedWhileConnected) {
    const PlistDict before{{"HTTPEnable", 0}, {"HTTPSEnable", 0}, {"SOCKSEnable", 0}};
    const PlistDict applied = SystemProxySnapshot::applying(before, 7890);
    struct Case {
        const char* name;
        PlistDict current;
        std::vector<std::string> keptGroupKeys;  // keys whose current values must survive
    };
    PlistDict httpOff = applied;
    httpOff["HTTPEnable"] = 0;
    PlistDict keyRemoved = applied;
    // An absent key differs from a present one, so the HTTPS group counts as changed. The port
    // stays absent, and its case lists only the two remaining keys because at() throws for a
    // missing one.
    keyRemoved.erase("HTTPSPort");
    PlistDict portAsText = applied;
    portAsText["SOCKSPort"] = "7890";
    PlistDict booleanSwitch = applied;
    booleanSwitch["HTTPEnable"] = true;  // equal to integer 1: counts as untouched
    booleanSwitch["ExcludeSimpleHostnames"] = false;
    const Case cases[] = {
        {"http switched off", httpOff, {"HTTPEnable", "HTTPProxy", "HTTPPort"}},
        {"https port removed", keyRemoved, {"HTTPSEnable", "HTTPSProxy"}},
        {"socks port as text", portAsText, {"SOCKSEnable", "SOCKSProxy", "SOCKSPort"}},
        {"boolean switches", booleanSwitch, {}},
    };
    for (const auto& c : cases) {
        const PlistDict result = SystemProxySnapshot::restoring(c.current, before, applied);
        PlistDict expected = before;
        for (const auto& key : c.keptGroupKeys) expected[key] = c.current.at(key);
        expectSame(result, expected);
        // Stops at the first failing case and names it, since the helper's own messages show only
        // the key.
        if (HasFailure()) FAIL() << c.name;
    }
}

TEST(SystemProxySnapshot, EqualityOfOptionalValues) {
    using SystemProxySnapshot::equal;
    EXPECT_TRUE(equal(std::nullopt, std::nullopt));
    EXPECT_FALSE(equal(PlistValue(0), std::nullopt));
    EXPECT_FALSE(equal(std::nullopt, PlistValue(false)));
    EXPECT_TRUE(equal(PlistValue(true), PlistValue(1)));
    EXPECT_TRUE(equal(PlistValue(0), PlistValue(false)));
    EXPECT_TRUE(equal(PlistValue(1.0), PlistValue(1)));
    EXPECT_FALSE(equal(PlistValue("8080"), PlistValue(8080)));
    EXPECT_TRUE(equal(PlistValue(PlistArray{"a", 1}), PlistValue(PlistArray{"a", true})));
    // Elements are compared position by position, so order matters.
    EXPECT_FALSE(equal(PlistValue(PlistArray{"a", 1}), PlistValue(PlistArray{1, "a"})));
}

}  // namespace
}  // namespace velora

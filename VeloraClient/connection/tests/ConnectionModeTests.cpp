/*
 * Checks the ConnectionMode value type and how a saved mode is loaded from defaults. The first
 * tests cover the cases with their raw text, menu tags and flags, then strict parsing, hashing and
 * the titles in two languages. The load tests put plist values straight into a FakeDefaults, call
 * load, and then look at both the mode it returned and the list of writes it made. That second
 * look matters because load also migrates: when no valid mode is saved, it derives one from older
 * keys and saves it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unordered_set>

#include "VeloraClient/connection/ConnectionMode.h"
#include "VeloraClient/connection/tests/FakeDefaults.h"

namespace velora {
namespace {

TEST(ConnectionMode, TheThreeCasesInOrder) {
    auto all = ConnectionMode::allCases();
    // An assertion rather than an expectation, because the loop below indexes all[0] to all[2] and
    // a shorter list would be read past its end.
    ASSERT_EQ(all.size(), 3u);
    struct Row {
        ConnectionMode mode;
        const char* raw;
        int tag;
        bool rules;
        bool tunnel;
    };
    const Row rows[] = {
        {ConnectionMode::automatic, "automatic", 0, true, false},
        {ConnectionMode::global, "global", 1, false, false},
        {ConnectionMode::tun, "tun", 2, false, true},
    };
    for (int index = 0; index < 3; ++index) {
        const Row& row = rows[index];
        EXPECT_EQ(all[index], row.mode);
        EXPECT_EQ(row.mode.rawValue(), row.raw);
        EXPECT_EQ(row.mode.menuTag(), row.tag);
        EXPECT_EQ(row.mode.usesRules(), row.rules);
        EXPECT_EQ(row.mode.usesTUN(), row.tunnel);
        EXPECT_EQ(ConnectionMode::fromRawValue(row.raw), row.mode);
    }
}

TEST(ConnectionMode, RawValuesMatchExactly) {
    // Parsing neither trims nor folds case, and a displayed title such as 全局模式 is not a raw value.
    for (const char* text : {"TUN", "Global", "tun ", " tun", "", "AUTOMATIC", "全局模式"}) {
        EXPECT_FALSE(ConnectionMode::fromRawValue(text).has_value()) << text;
    }
}

TEST(ConnectionMode, HashesByCase) {
    // tun goes in twice, so equality and hash must agree for the set to end with two elements.
    std::unordered_set<ConnectionMode> set{ConnectionMode::tun, ConnectionMode::tun, ConnectionMode::global};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ConnectionMode, TitlesInBothLanguages) {
    // In this style the child runs the test binary afresh. The LANGUAGE set there stays in the
    // child, so the two languages cannot affect each other or later tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the exit status comes back from the child: 0 when each compared title matches, 1
    // otherwise.
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "zh_CN", 1);
            bool ok = ConnectionMode(ConnectionMode::automatic).title() == "自动模式" &&
                      ConnectionMode(ConnectionMode::global).title() == "全局模式" &&
                      ConnectionMode(ConnectionMode::tun).title() == "TUN 模式";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "en", 1);
            bool ok = ConnectionMode(ConnectionMode::automatic).title() == "Auto Mode" &&
                      ConnectionMode(ConnectionMode::tun).title() == "TUN Mode";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

using plist::PlistValue;

TEST(ConnectionModeLoad, SavedModesAndTheMigrationOfTheOlderKeys) {
    struct Row {
        const char* name;
        // An empty optional leaves the key out of the defaults altogether, which is a different
        // input from a key holding text or a number of the wrong kind.
        std::optional<PlistValue> connectionMode, tunEnabled, routingMode;
        ConnectionMode expected;
        bool writes;
    };
    // The rows fix an order of precedence. A connectionMode that parses exactly wins; otherwise a
    // true tunEnabled gives tun; otherwise a routingMode of exactly 全局模式 gives global; the rest is
    // automatic. For example, "tun " fails to parse, so that row reaches tun only through its
    // flag. The numbers 1 and 1.0 count as true, while 2 and the text "true" do not.
    const Row rows[] = {
        {"saved global wins", PlistValue("global"), PlistValue(true), PlistValue("自动模式"), ConnectionMode::global,
         false},
        {"saved tun", PlistValue("tun"), std::nullopt, std::nullopt, ConnectionMode::tun, false},
        {"Global in capitals", PlistValue("Global"), std::nullopt, std::nullopt, ConnectionMode::automatic, true},
        {"tun with a space", PlistValue("tun "), PlistValue(true), std::nullopt, ConnectionMode::tun, true},
        {"empty text", PlistValue(""), std::nullopt, PlistValue("全局模式"), ConnectionMode::global, true},
        {"a number", PlistValue(std::int64_t{2}), std::nullopt, std::nullopt, ConnectionMode::automatic, true},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, ConnectionMode::automatic, true},
        {"tunnel flag first", std::nullopt, PlistValue(true), PlistValue("全局模式"), ConnectionMode::tun, true},
        {"flag off", std::nullopt, PlistValue(false), PlistValue("全局模式"), ConnectionMode::global, true},
        {"flag 1", std::nullopt, PlistValue(std::int64_t{1}), std::nullopt, ConnectionMode::tun, true},
        {"flag 1.0", std::nullopt, PlistValue(1.0), std::nullopt, ConnectionMode::tun, true},
        {"flag 0", std::nullopt, PlistValue(std::int64_t{0}), PlistValue("全局模式"), ConnectionMode::global, true},
        {"flag 2", std::nullopt, PlistValue(std::int64_t{2}), std::nullopt, ConnectionMode::automatic, true},
        {"flag as text", std::nullopt, PlistValue("true"), std::nullopt, ConnectionMode::automatic, true},
        {"routing auto", std::nullopt, std::nullopt, PlistValue("自动模式"), ConnectionMode::automatic, true},
        {"routing spaced", std::nullopt, std::nullopt, PlistValue("全局模式 "), ConnectionMode::automatic, true},
    };
    for (const Row& row : rows) {
        testing::FakeDefaults defaults;
        if (row.connectionMode) defaults.values["connectionMode"] = *row.connectionMode;
        if (row.tunEnabled) defaults.values["tunEnabled"] = *row.tunEnabled;
        if (row.routingMode) defaults.values["routingMode"] = *row.routingMode;
        const auto before = defaults.values;
        EXPECT_EQ(ConnectionMode::load(defaults), row.expected) << row.name;
        if (row.writes) {
            // Exactly one write is allowed, so a migration may neither save twice nor touch
            // another key.
            EXPECT_EQ(defaults.writes, std::vector<std::string>{"set connectionMode"}) << row.name;
            EXPECT_EQ(defaults.string("connectionMode"), std::string(row.expected.rawValue())) << row.name;
            // connectionMode is taken out of both copies because load replaces it, even where a
            // malformed value such as "Global" was there before.
            auto after = defaults.values;
            after.erase("connectionMode");
            auto olderKeys = before;
            olderKeys.erase("connectionMode");
            EXPECT_EQ(after, olderKeys) << row.name << ": the older keys stay";
        } else {
            EXPECT_TRUE(defaults.writes.empty()) << row.name;
        }
    }
}

TEST(ConnectionModeLoad, AfterAMigrationTheSavedModeIsRead) {
    testing::FakeDefaults defaults;
    defaults.values["tunEnabled"] = PlistValue(true);
    EXPECT_EQ(ConnectionMode::load(defaults), ConnectionMode::tun);
    // If the older flag were still consulted, this change would turn the result into automatic.
    // The writes are cleared so that the last check sees only the second load.
    defaults.values["tunEnabled"] = PlistValue(false);
    defaults.writes.clear();
    EXPECT_EQ(ConnectionMode::load(defaults), ConnectionMode::tun);
    EXPECT_TRUE(defaults.writes.empty());
}

}  // namespace
}  // namespace velora

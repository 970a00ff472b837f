#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unordered_set>

#include "VeloraClient/connection/ConnectionMode.h"

namespace velora {
namespace {

TEST(ConnectionMode, TheThreeCasesInOrder) {
    auto all = ConnectionMode::allCases();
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
    for (const char* text : {"TUN", "Global", "tun ", " tun", "", "AUTOMATIC", "全局模式"}) {
        EXPECT_FALSE(ConnectionMode::fromRawValue(text).has_value()) << text;
    }
}

TEST(ConnectionMode, HashesByCase) {
    std::unordered_set<ConnectionMode> set{ConnectionMode::tun, ConnectionMode::tun, ConnectionMode::global};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ConnectionMode, TitlesInBothLanguages) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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

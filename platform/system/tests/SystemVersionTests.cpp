/*
 * Checks which texts parse as a version, how versions are ordered, and that the installed version
 * follows the build setting.
 */
#include <gtest/gtest.h>

#include "platform/system/SystemVersion.h"

namespace velora::system {
namespace {

TEST(SystemVersion, ParsesMajorAndOptionalMinor) {
    EXPECT_EQ(SystemVersion::parse("13"), (SystemVersion{13, 0}));
    EXPECT_EQ(SystemVersion::parse("12.7"), (SystemVersion{12, 7}));
    // Each text breaks one part of the form: "13." has an empty minor, "99999" has more than four
    // digits.
    for (const char* refused : {"", ".", "13.", ".1", "13.0.1", "v13", "13,0", "-1", " 13", "99999"}) {
        EXPECT_EQ(SystemVersion::parse(refused), std::nullopt) << refused;
    }
}

TEST(SystemVersion, ComparesMajorFirst) {
    EXPECT_LT((SystemVersion{12, 7}), (SystemVersion{13, 0}));
    EXPECT_LT((SystemVersion{13, 0}), (SystemVersion{13, 1}));
    EXPECT_GT((SystemVersion{14, 0}), (SystemVersion{13, 9}));
}

TEST(SystemVersion, AnswersFromTheInstallationSetting) {
    // Expectations derive from the setting itself, so the test holds for whatever valid version
    // the build chooses.
    const auto setting = SystemVersion::parse(VELORA_SYSTEM_VERSION).value();
    EXPECT_EQ(SystemVersion::installed(), setting);
    EXPECT_TRUE(isAtLeast(setting.major, setting.minor));
    EXPECT_FALSE(isAtLeast(setting.major, setting.minor + 1));
    EXPECT_FALSE(isAtLeast(setting.major + 1, 0));
    EXPECT_EQ(isAtLeast(13, 0), (setting >= SystemVersion{13, 0}));
}

}  // namespace
}  // namespace velora::system

/*
 * Table-driven checks of PlistValue equality and of isTrueNumber. The first test compares single
 * values in both operand orders, and the second puts the same numeric rules inside nested arrays
 * and dictionaries, where the comparison recurses through operator==. The last feeds isTrueNumber
 * values of several kinds, as well as a null pointer.
 */
#include "platform/plist/PlistValue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace velora::plist {
namespace {

TEST(PlistValue, NumbersCompareByValueAcrossKinds) {
    struct Case {
        PlistValue a;
        PlistValue b;
        bool equal;
    };
    // The pair around 2^53 guards exactness: 9007199254740993 converted to double would round to
    // 9007199254740992.0 and wrongly match, so equalNumbers converts the real to an integer
    // instead. 1e300 must be turned away by the range check, because casting it to int64 is
    // undefined behaviour.
    const Case cases[] = {
        {PlistValue(true), PlistValue(1), true},
        {PlistValue(false), PlistValue(0), true},
        {PlistValue(1.0), PlistValue(true), true},
        {PlistValue(1.0), PlistValue(1), true},
        {PlistValue(8080), PlistValue(8080.0), true},
        {PlistValue(8080), PlistValue(8080.5), false},
        {PlistValue(true), PlistValue(2), false},
        {PlistValue(-1), PlistValue(-1.0), true},
        {PlistValue(std::int64_t{9007199254740993}), PlistValue(9007199254740992.0), false},
        {PlistValue(1e300), PlistValue(std::int64_t{0}), false},
        {PlistValue("8080"), PlistValue(8080), false},
        {PlistValue("1"), PlistValue(true), false},
        {PlistValue(PlistArray{}), PlistValue(PlistDict{}), false},
        {PlistValue(Bytes{1, 2}), PlistValue(Bytes{1, 2}), true},
        {PlistValue(Bytes{1, 2}), PlistValue(PlistArray{1, 2}), false},
        {PlistValue(PlistDate{5, 0}), PlistValue(PlistDate{5, 0}), true},
        {PlistValue(PlistDate{5, 0}), PlistValue(5), false},
    };
    for (const auto& c : cases) {
        // Both orders are tried because equalNumbers has to work out which operand is the real
        // one.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(PlistValue, ContainersCompareDeeplyWithNumbersByValue) {
    const PlistValue a(
        PlistDict{{"HTTPEnable", true}, {"List", PlistArray{1, "x"}}, {"Nested", PlistDict{{"Port", 8080}}}});
    const PlistValue b(
        PlistDict{{"HTTPEnable", 1}, {"List", PlistArray{1.0, "x"}}, {"Nested", PlistDict{{"Port", 8080.0}}}});
    // Every number here is stored as a different kind on each side: true and 1, 1 and 1.0, 8080
    // and 8080.0.
    EXPECT_EQ(a, b);
    // Each value from here on differs from a in one way that counts: list order, a missing key,
    // then text where a number was.
    EXPECT_NE(a, PlistValue(PlistDict{
                     {"HTTPEnable", 1}, {"List", PlistArray{"x", 1}}, {"Nested", PlistDict{{"Port", 8080}}}}));
    EXPECT_NE(a, PlistValue(PlistDict{{"HTTPEnable", 1}, {"List", PlistArray{1, "x"}}}));
    EXPECT_NE(a, PlistValue(PlistDict{
                     {"HTTPEnable", 1}, {"List", PlistArray{1, "x"}}, {"Nested", PlistDict{{"Port", "8080"}}}}));
}

// A switch is on when it is a number whose Boolean value is true: any integer or real but 0, a
// Boolean true. Anything else is off, however it reads as text.
TEST(PlistValue, ASwitchIsOnOnlyForANumberOtherThanZero) {
    struct Case {
        const char* name;
        // An empty optional stands for an absent value and reaches isTrueNumber as a null pointer.
        std::optional<PlistValue> value;
        bool on;
    };
    // Negative zero compares equal to 0, so it is off, while 0.5 is on because nothing truncates
    // it to an integer.
    const Case cases[] = {
        {"integer 1", PlistValue(1), true},
        {"integer 0", PlistValue(0), false},
        {"negative integer", PlistValue(-1), true},
        {"largest integer", PlistValue(std::numeric_limits<std::int64_t>::max()), true},
        {"smallest integer", PlistValue(std::numeric_limits<std::int64_t>::min()), true},
        {"real 1.0", PlistValue(1.0), true},
        {"real 0.0", PlistValue(0.0), false},
        {"real -0.0", PlistValue(-0.0), false},
        {"real 0.5", PlistValue(0.5), true},
        {"negative real", PlistValue(-2.5), true},
        {"Boolean true", PlistValue(true), true},
        {"Boolean false", PlistValue(false), false},
        {"text 1", PlistValue("1"), false},
        {"text true", PlistValue("true"), false},
        {"empty text", PlistValue(""), false},
        {"array holding 1", PlistValue(PlistArray{1}), false},
        {"bytes", PlistValue(Bytes{1}), false},
        {"no value", std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isTrueNumber(c.value ? &*c.value : nullptr), c.on) << c.name;
}

}  // namespace
}  // namespace velora::plist

/*
 * Checks JsonNumber's conversions to a 64-bit integer, plain decimal text and a double against
 * decimal, exponent, hexadecimal and non-finite texts, with nullopt in the tables where no result
 * may come back.
 */
#include "platform/json/JsonNumber.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velora {
namespace {

// The exponent has to count before the range is judged: 92233720368547758070e-1 has twenty digits,
// too many for 64 bits, yet equals the largest value. 1.00000000000000000001 would round to 1 as a
// double and must still be refused, and 0xFFFFFFFFFFFFFFFF is 2^64 - 1, not -1.
TEST(JsonNumber, ExactInt64AcceptsOnlyExactIntegersInRange) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"1", 1},
        {"-3", -3},
        {"1.0", 1},
        {"1e2", 100},
        {"1.50e1", 15},
        {"2500e-2", 25},
        {"0.0", 0},
        {"-0", 0},
        {"0x1F", 31},
        {"-0x10", -16},
        {"+7", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"92233720368547758070e-1", std::numeric_limits<std::int64_t>::max()},
        {"1.5", std::nullopt},
        {"1e-1", std::nullopt},
        {"1e400", std::nullopt},
        {"1.00000000000000000001", std::nullopt},
        {"0xFFFFFFFFFFFFFFFF", std::nullopt},
        {"Infinity", std::nullopt},
        {"NaN", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonNumber(c.text).exactInt64(), c.expected) << c.text;
}

// 1.5e-3 moves the point three places left to give 0.0015. 1e999999 is finite but would need a
// million digits, over the default limit of 400, so it gives nullopt.
TEST(JsonNumber, PlainDecimalHasNoExponentAndNoTrailingZeros) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"12.50", "12.5"},
        {"1e2", "100"},
        {"-0.0", "0"},
        {"0.001", "0.001"},
        {"1.5e-3", "0.0015"},
        {"-12.0", "-12"},
        {".5", "0.5"},
        {"5.", "5"},
        {"0x10", "16"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"Infinity", std::nullopt},
        {"-NaN", std::nullopt},
        {"1e999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonNumber(c.text).plainDecimal(), c.expected) << c.text;
}

TEST(JsonNumber, ToDoubleCoversEveryForm) {
    EXPECT_EQ(JsonNumber("0x1F").toDouble(), 31.0);
    EXPECT_EQ(JsonNumber("+.5").toDouble(), 0.5);
    EXPECT_EQ(JsonNumber("-1e3").toDouble(), -1000.0);
    EXPECT_EQ(JsonNumber("-Infinity").toDouble(), -std::numeric_limits<double>::infinity());
    // Too large a value becomes infinity and too small a one zero, without an error.
    EXPECT_EQ(JsonNumber("1e999").toDouble(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(JsonNumber("1e-999").toDouble(), 0.0);
    // NaN differs from itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(JsonNumber("NaN").toDouble()));
}

}  // namespace
}  // namespace velora

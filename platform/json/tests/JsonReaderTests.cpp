/*
 * Checks JsonReader::parse, which returns nlohmann trees: its depth limit, its length cap, its
 * refusals and the number types it keeps.
 */
#include "platform/json/JsonReader.h"

#include <string>

#include <gtest/gtest.h>

namespace velora {
namespace {

using nlohmann::json;

std::string nested(std::size_t levels, char open, char close, std::string_view inner = "") {
    return std::string(levels, open) + std::string(inner) + std::string(levels, close);
}

TEST(JsonReader, AcceptsExactlySixtyFourLevelsAndRefusesSixtyFive) {
    EXPECT_NO_THROW(JsonReader::parse(nested(64, '[', ']'), 1 << 20));
    EXPECT_THROW(JsonReader::parse(nested(65, '[', ']'), 1 << 20), json::parse_error);
    std::string objects;
    // 63 objects wrap the empty one, making 64 levels; the outer array added below is the 65th.
    for (int i = 0; i < 63; ++i) objects += "{\"a\":";
    objects += "{}";
    objects += std::string(63, '}');
    EXPECT_NO_THROW(JsonReader::parse(objects, 1 << 20));
    EXPECT_THROW(JsonReader::parse("[" + objects + "]", 1 << 20), json::parse_error);
}

// The balanced text is two million bytes, below the cap of 4,194,304, so it is refused for its
// depth and not its length. The second text shows that the limit acts without any closing bracket.
TEST(JsonReader, RefusesAHugeNestingWithoutExhaustingTheStack) {
    EXPECT_THROW(JsonReader::parse(nested(1'000'000, '[', ']'), 4 << 20), json::parse_error);
    EXPECT_THROW(JsonReader::parse(std::string(1'000'000, '['), 4 << 20), json::parse_error);
}

// Nesting is three levels throughout, although 2001 arrays open in all; a count of openings that
// ignored closings would pass 64 and fail here.
TEST(JsonReader, DepthCountsNestingNotWidth) {
    std::string wide = "[";
    for (int i = 0; i < 1000; ++i) wide += (i ? ",[[1]]" : "[[1]]");
    wide += "]";
    EXPECT_EQ(JsonReader::parse(wide, 1 << 20).size(), 1000u);
}

TEST(JsonReader, EnforcesTheSizeCapBeforeParsing) {
    const std::string text = "[1,2,3]";
    EXPECT_NO_THROW(JsonReader::parse(text, text.size()));
    EXPECT_THROW(JsonReader::parse(text, text.size() - 1), json::parse_error);
    // Over the cap even when the text would not parse: the cap is the first check.
    EXPECT_THROW(JsonReader::parse("{{{{", 2), json::parse_error);
}

TEST(JsonReader, RefusesTextThatIsNotJson) {
    for (const char* text : {"", "{", "[1,]", "{'a':1}", "nul", "[1] 2", "\"\xff\"", "/* c */ 1"}) {
        EXPECT_THROW(JsonReader::parse(text, 1 << 20), json::parse_error) << text;
    }
    EXPECT_THROW(JsonReader::parse(std::string("[1] \0 2", 6), 1 << 20), json::parse_error);
    // A number beyond the range of a double is the reader's range error.
    EXPECT_THROW(JsonReader::parse("[1e999]", 1 << 20), json::exception);
}

// 8080.0 stays a real and is dumped with its fraction, and the dump lists keys in sorted order,
// not as written.
TEST(JsonReader, KeepsIntegersRealsAndBooleansApart) {
    const json value = JsonReader::parse(R"({"i":8080,"r":8080.0,"n":-3,"b":true,"z":null})", 1024);
    EXPECT_TRUE(value["i"].is_number_integer());
    EXPECT_TRUE(value["n"].is_number_integer());
    EXPECT_TRUE(value["r"].is_number_float());
    EXPECT_TRUE(value["b"].is_boolean());
    EXPECT_TRUE(value["z"].is_null());
    EXPECT_EQ(value.dump(), R"({"b":true,"i":8080,"n":-3,"r":8080.0,"z":null})");
}

}  // namespace
}  // namespace velora

/*
 * Checks JsonReader::read, with shared test bodies run for strict JSON and for JSON5 so that both
 * keep the same limits, number texts and duplicate-key rule. Refusals go through readError, which
 * turns the thrown JsonError into its kind. The remaining tests cover where the syntaxes differ,
 * that they build equal trees from strict JSON, and which error the typed accessors throw.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/json/JsonError.h"
#include "platform/json/JsonReader.h"
#include "platform/json/tests/JsonTreeMatcher.h"

namespace velora {
namespace {

constexpr std::size_t megabyte = 1 << 20;

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// A text that is accepted fails the test here; the kind returned then is one that no caller
// expects, so the caller's comparison fails as well.
JsonError::Kind readError(std::string_view text, JsonSyntax syntax, std::size_t maximumBytes = megabyte) {
    try {
        JsonReader::read(text, syntax, maximumBytes);
    } catch (const JsonError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "read accepted: " << text;
    return JsonError::Kind::keyNotFound;
}

class JsonReadBothSyntaxes : public ::testing::TestWithParam<JsonSyntax> {};

TEST_P(JsonReadBothSyntaxes, AcceptsSixtyFourLevelsAndRefusesDeeperAsCorruptData) {
    EXPECT_NO_THROW(JsonReader::read(nested(64), GetParam(), megabyte));
    EXPECT_EQ(readError(nested(65), GetParam()), JsonError::Kind::dataCorrupted);
    std::string objects;
    // Sixty-four objects around the scalar 1, which adds no level; the array put around them below
    // makes 65.
    for (int i = 0; i < 64; ++i) objects += "{\"a\":";
    objects += "1" + std::string(64, '}');
    EXPECT_NO_THROW(JsonReader::read(objects, GetParam(), megabyte));
    EXPECT_EQ(readError("[" + objects + "]", GetParam()), JsonError::Kind::dataCorrupted);
    // A million open brackets end at the limit, not on an exhausted stack.
    EXPECT_EQ(readError(std::string(1'000'000, '['), GetParam(), 4 * megabyte), JsonError::Kind::dataCorrupted);
}

TEST_P(JsonReadBothSyntaxes, RefusesTextOverTheCapBeforeReadingIt) {
    const std::string text = "[1,2,3]";
    EXPECT_NO_THROW(JsonReader::read(text, GetParam(), text.size()));
    EXPECT_EQ(readError(text, GetParam(), text.size() - 1), JsonError::Kind::dataCorrupted);
    EXPECT_EQ(readError("[[[[", GetParam(), 2), JsonError::Kind::dataCorrupted);
}

TEST_P(JsonReadBothSyntaxes, KeepsNumberTextsAndLetALaterDuplicateKeyWin) {
    const JsonValue value = JsonReader::read(
        R"({"big": 123456789012345678901234567890, "money": 12.50, "i": -3, "e": 1E2, "k": 1, "k": 2})", GetParam(),
        megabyte);
    EXPECT_EQ(value.at("big").number().text(), "123456789012345678901234567890");
    EXPECT_EQ(value.at("money").number().text(), "12.50");
    EXPECT_EQ(value.at("i").int64(), -3);
    EXPECT_EQ(value.at("e").int64(), 100);
    EXPECT_EQ(value.at("k").int64(), 2);
    // Six members are written, but the two named k leave one entry, so five remain.
    EXPECT_EQ(value.object().size(), 5u);
}

TEST_P(JsonReadBothSyntaxes, RefusesMalformedTextAndInvalidUtf8) {
    // These texts are errors in both grammars; forms that only JSON5 allows have their own test
    // below.
    for (const std::string text : {"", "{", "[1 2]", "{\"a\" 1}", "nul", "[1] 2", "\"\xff\"", "\"\xC0\x80\"",
                                   "\"\xED\xA0\x80\"", "[\"\\uD800\"]", "\"a", "01"}) {
        EXPECT_EQ(readError(text, GetParam()), JsonError::Kind::dataCorrupted) << text;
    }
    // A NUL byte ends nothing: whatever follows it is still read.
    for (const std::string& text : {std::string("[0] \0 \xe7", 6), std::string("[0]\0", 4), std::string("\0", 1)}) {
        EXPECT_EQ(readError(text, GetParam()), JsonError::Kind::dataCorrupted);
    }
}

INSTANTIATE_TEST_SUITE_P(Syntaxes, JsonReadBothSyntaxes, ::testing::Values(JsonSyntax::strict, JsonSyntax::json5));

// Each text is read twice, refused as strict JSON and accepted as JSON5. [1e999] has valid strict
// grammar, but the JSON library reports a number beyond a double's range as an error, while JSON5
// reading keeps the text.
TEST(JsonRead, StrictSyntaxRefusesEveryJson5Form) {
    for (const char* text : {"{a:1}", "{'a':1}", "[1,]", "{\"a\":1,}", "// c\n1", "/* c */ 1", "0x10", ".5", "5.", "+1",
                             "Infinity", "NaN", "[1e999]", "\"a\\x41\"", "\"a\\\nb\"", "\xC2\xA0 1"}) {
        EXPECT_EQ(readError(text, JsonSyntax::strict), JsonError::Kind::dataCorrupted) << text;
        EXPECT_NO_THROW(JsonReader::read(text, JsonSyntax::json5, megabyte)) << text;
    }
}

TEST(JsonRead, BothSyntaxesBuildTheSameTreeFromStrictJson) {
    const std::string text = R"({"list": [1, -2.5e3, true, false, null, "x\u00e9\n", {"deep": [[]]}], "empty": {}})";
    const JsonValue strict = JsonReader::read(text, JsonSyntax::strict, megabyte);
    // Equality compares number texts here, so -2.5e3 must come out of both readers with the same
    // spelling.
    EXPECT_EQ(strict, JsonReader::read(text, JsonSyntax::json5, megabyte));
    EXPECT_EQ(strict.at("list").array()[5].string(), "x\xC3\xA9\n");
}

TEST(JsonRead, TypedAccessorsThrowTheDecodingErrorKinds) {
    const JsonValue value = JsonReader::read(R"({"s":"t","n":null,"r":1.5,"i":7})", JsonSyntax::strict, megabyte);
    struct Case {
        const char* name;
        void (*read)(const JsonValue&);
        JsonError::Kind kind;
        std::int64_t code;
    };
    // The two cases of an absent value, a missing key and a null, expect one code; a wrong type
    // and a number that does not fit share the other. In the last case at finds s, and the second
    // at then fails because s holds a string.
    const Case cases[] = {
        {"missing key", [](const JsonValue& v) { v.at("x"); }, JsonError::Kind::keyNotFound, 4865},
        {"null string", [](const JsonValue& v) { v.at("n").string(); }, JsonError::Kind::valueNotFound, 4865},
        {"number as string", [](const JsonValue& v) { v.at("i").string(); }, JsonError::Kind::typeMismatch, 4864},
        {"string as number", [](const JsonValue& v) { v.at("s").int64(); }, JsonError::Kind::typeMismatch, 4864},
        {"fraction as integer", [](const JsonValue& v) { v.at("r").int64(); }, JsonError::Kind::dataCorrupted, 4864},
        {"member of a string", [](const JsonValue& v) { v.at("s").at("x"); }, JsonError::Kind::typeMismatch, 4864},
    };
    for (const auto& c : cases) {
        try {
            c.read(value);
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.code(), c.code) << c.name;
            EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
        }
    }
    EXPECT_EQ(value.at("r").real(), 1.5);
    // find answers nullptr for a missing key and for a value that is no object, where at throws in
    // the cases above.
    EXPECT_EQ(value.find("x"), nullptr);
    EXPECT_EQ(value.at("s").find("x"), nullptr);
}

}  // namespace
}  // namespace velora

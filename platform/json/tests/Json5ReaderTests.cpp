/*
 * Checks Json5Reader against tables of accepted and refused documents. Accepted ones are compared
 * with the tree the strict reader builds from an equivalent JSON text, so the expected result
 * needs no hand-built tree. Numbers strict JSON cannot write are checked by their text, and
 * refused documents by the JsonError they raise, once with its kind and byte offset.
 */
#include "platform/json/Json5Reader.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/JsonError.h"
#include "platform/json/JsonReader.h"
#include "platform/json/tests/JsonTreeMatcher.h"

namespace velora {
namespace {

// json5 and sameAsStrict must describe the same document; name labels the failure output.
struct Accepted {
    const char* name;
    std::string json5;
    std::string sameAsStrict;
};

TEST(Json5Reader, ReadsTheGrammarIntoTheStrictTree) {
    // Some literals are split because a \x escape takes every hex digit after it: written in one
    // piece, \x8C followed by b would be read as \x8Cb.
    const Accepted cases[] = {
        {"line comment", "// lead\n{\"a\": 1} // trail", R"({"a":1})"},
        {"block comments and trailing commas", "/* x */ [1, /* y */ 2,]", "[1,2]"},
        {"trailing comma in an object", "{a: 1, b: [],}", R"({"a":1,"b":[]})"},
        {"single quotes", R"({'s': 'it\'s "q"', "d": "it's"})", R"({"s":"it's \"q\"","d":"it's"})"},
        {"identifier keys",
         "{$_a1: 1, \\u0061b: 2, \xC4\x89: 3, a\xE2\x80\x8C"
         "b: 4, null: 5}",
         "{\"$_a1\":1,\"ab\":2,\"\xC4\x89\":3,\"a\xE2\x80\x8C"
         "b\":4,\"null\":5}"},
        {"escapes", R"('\x41\u0042\0\v\b\f\n\r\t\/\a\'\"')", "\"AB\\u0000\\u000b\\b\\f\\n\\r\\t/a'\\\"\""},
        {"line continuations",
         "'a\\\nb\\\r\nc\\\rd\\\xE2\x80\xA8"
         "e'",
         "\"abcde\""},
        {"surrogate pair", R"('\uD83D\uDE00')", "\"\xF0\x9F\x98\x80\""},
        {"raw separators in a string",
         "'a\xE2\x80\xA8"
         "b'",
         "\"a\xE2\x80\xA8"
         "b\""},
        {"numbers", "[0x1F, -0X10, .5, 5., +1, 1e3, -2.5E-1, 0]", "[31,-16,0.5,5,1,1000,-0.25,0]"},
        {"extra white space",
         "\xC2\xA0\xEF\xBB\xBF[\x0B"
         "1\x0C,\xE2\x80\xA8"
         "2\xE3\x80\x80]\xE2\x80\xA9",
         "[1,2]"},
        {"scalar documents", " 'x' ", "\"x\""},
        {"duplicate keys", "{a: 1, 'a': 2}", R"({"a":2})"},
        {"empty containers", "{a: {}, b: [], }", R"({"a":{},"b":[]})"},
        {"unterminated line comment at the end", "1 // end", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal of either text is recorded under the case's name and the loop goes on with the
        // next case.
        try {
            const JsonValue json5 = Json5Reader::read(c.json5);
            const JsonValue strict = JsonReader::read(c.sameAsStrict, JsonSyntax::strict, 1 << 20);
            // JsonValue's == would compare number texts and tell 0x1F from 31; sameTree compares
            // their values.
            EXPECT_TRUE(testing::sameTree(json5, strict));
        } catch (const JsonError& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

// These forms, apart from 0xff, have no finite decimal value to compare, so the test looks at the
// stored text, sign included.
TEST(Json5Reader, KeepsNonFiniteAndHexadecimalNumbersAsWritten) {
    const JsonValue value = Json5Reader::read("[Infinity, -Infinity, +Infinity, NaN, -NaN, 0xff]");
    const auto& numbers = value.array();
    const char* texts[] = {"Infinity", "-Infinity", "+Infinity", "NaN", "-NaN", "0xff"};
    // ASSERT stops the test here if the counts differ, since the loop indexes texts by the size of
    // numbers.
    ASSERT_EQ(numbers.size(), std::size(texts));
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i].number().text(), texts[i]);
    EXPECT_EQ(numbers[5].int64(), 255);
}

// Many texts sit one character from an accepted form: '\0' is read but '\01' is not. The last
// UTF-8 case, F4 90 80 80, would decode to U+110000, one past the last code point.
TEST(Json5Reader, RefusesWhatTheGrammarDoesNotAllow) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"only a comment", "// nothing"},
        {"unclosed object", "{a: 1"},
        {"double comma", "[1,,2]"},
        {"lone comma", "[,]"},
        {"comma in an empty object", "{,}"},
        {"leading zero", "01"},
        {"two points", "1..2"},
        {"hex without digits", "0x"},
        {"lone point", "."},
        {"lone sign", "-"},
        {"exponent without digits", "1e"},
        {"unterminated string", "'abc"},
        {"raw line feed in a string", "'a\nb'"},
        {"raw carriage return in a string", "'a\rb'"},
        {"digit escape", R"('\1')"},
        {"digit after \\0", R"('\01')"},
        {"short \\x", R"('\x4')"},
        {"short \\u", R"('\u12')"},
        {"lone high surrogate", R"('\uD800')"},
        {"lone low surrogate", R"('\uDC00')"},
        {"high surrogate before a letter", R"('\uD800\u0041')"},
        {"key starting with a digit", "{1a: 1}"},
        {"key with a space", "{a b: 1}"},
        {"key starting with a sign", "{-a: 1}"},
        {"escaped digit at a key's start", "{\\u0030a: 1}"},
        {"escape that is not \\u in a key", "{a\\x41: 1}"},
        {"missing colon", "{a 1}"},
        {"unterminated block comment", "/* open"},
        {"text after the document", "[1] 2"},
        {"unknown word", "undefined"},
        {"word glued to Infinity", "[Infinityx]"},
        {"lower-case nan", "nan"},
        {"extra closing brace", "{a: 1}}"},
        {"invalid UTF-8 in a comment", "// \xFF\n1"},
        {"overlong UTF-8 in a string", "'\xC0\x80'"},
        {"encoded surrogate in a string", "'\xED\xA0\x80'"},
        {"invalid UTF-8 in a key", "{a\xFF: 1}"},
        {"cut-off UTF-8 at the end", "'\xE2\x80"},
        {"code point past U+10FFFF", "'\xF4\x90\x80\x80'"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(Json5Reader::read(c.text), JsonError) << c.name;
    }
}

TEST(Json5Reader, NamesTheOffsetOfTheFault) {
    try {
        Json5Reader::read("{a: [1, 2,, 3]}");
        FAIL();
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), JsonError::Kind::dataCorrupted);
        // Counting from 0, the opening brace is byte 0, the bracket byte 4 and the second comma
        // byte 10, so the offset names the first character that cannot follow.
        EXPECT_NE(std::string(error.what()).find("byte 10"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace velora

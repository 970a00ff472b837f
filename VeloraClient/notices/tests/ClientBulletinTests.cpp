/*
 * Pins down what a client bulletin document may contain and when the update it offers applies.
 * JSON text goes through ClientBulletin::decode, and decodeOutcome folds the result or the error
 * into one comparable value, so tables of documents can be checked in a loop. Further tests call
 * smaller pieces directly: the https address check, the numeric version order, the availability
 * decision and the choice of text by language. Decoding and availability are tested apart, because
 * an Update can also be built without decoding.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "VeloraClient/notices/ClientBulletin.h"
#include "VeloraClient/notices/NumericAppVersion.h"
#include "platform/json/JsonError.h"

namespace velora {
namespace {

// Its version differs from the 3.1 in validMacos, so the version in an outcome tells which of the
// two layouts was read.
const std::string validUpdate =
    R"({"version":"2.0.0","minimum_macos":"12.0","downloads":{"x86_64":"https://dl.example/x.dmg"},)"
    R"("notes":{"zh":"修复","en":"Fixes"}})";
const std::string validMacos =
    R"({"enabled":true,"version":"3.1","minimum_os":"13.0","downloads":{"arm64":"https://dl.example/a.dmg"},)"
    R"("notes":{"zh":"新","en":"New"}})";

std::string withUpdate(const std::string& update) {
    return R"({"schema_version":1,"update":)" + update + "}";
}

// zh lands unescaped between JSON quotes, so a backslash followed by n in it is decoded to a line
// break, and a bare quote would end the string early.
std::string withNotes(const std::string& zh) {
    return withUpdate(R"({"version":"2.0.0","minimum_macos":"12.0","downloads":{"x86_64":"https://h/x"},)"
                      R"("notes":{"zh":")" +
                      zh + R"(","en":"e"}})");
}

std::string repeatedText(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// What decoding a document gives: an update's version (empty: no update), `format`, or the
// reader's own error of a kind.
struct Outcome {
    std::variant<std::string, ClientBulletin::Invalid, JsonError::Kind> value;
};

Outcome decodeOutcome(std::string_view text) {
    try {
        const ClientBulletin bulletin = ClientBulletin::decode(text);
        return {bulletin.update ? bulletin.update->version : std::string()};
    } catch (const ClientBulletin::Invalid& invalid) {
        return {invalid};
    } catch (const JsonError& error) {
        return {error.kind()};
    }
}

const auto format = ClientBulletin::Invalid(ClientBulletin::Invalid::format);

// A clients.macos object decides alone: when it is disabled, the valid older update beside it is
// not used. The older update counts only when clients is absent, null or has no macos entry. A
// macos of null is an error, not an absence. Wrong types and missing keys keep the reader's own
// error kind, while an unsupported schema number gives format.
TEST(ClientBulletinDecode, LayoutsSchemaAndReaderErrors) {
    struct Case {
        const char* name;
        std::string document;
        std::variant<std::string, ClientBulletin::Invalid, JsonError::Kind> expected;
    } cases[] = {
        {"only the schema", R"({"schema_version":1})", std::string()},
        {"update null", R"({"schema_version":1,"update":null})", std::string()},
        {"older layout", withUpdate(validUpdate), std::string("2.0.0")},
        {"schema 1.0 is the integer 1", R"({"schema_version":1.0,"update":)" + validUpdate + "}", std::string("2.0.0")},
        {"schema 2 with a valid update", R"({"schema_version":2,"update":)" + validUpdate + "}", format},
        {"schema missing", R"({"update":)" + validUpdate + "}", JsonError::Kind::keyNotFound},
        {"schema as a text", R"({"schema_version":"1"})", JsonError::Kind::typeMismatch},
        {"current layout", R"({"schema_version":1,"clients":{"macos":)" + validMacos + "}}", std::string("3.1")},
        {"disabled macos hides a valid older update",
         R"({"schema_version":1,"clients":{"macos":{"enabled":false}},"update":)" + validUpdate + "}", std::string()},
        {"another platform only: the older update",
         R"({"schema_version":1,"clients":{"linux":{"enabled":true}},"update":)" + validUpdate + "}",
         std::string("2.0.0")},
        {"clients null: the older update", R"({"schema_version":1,"clients":null,"update":)" + validUpdate + "}",
         std::string("2.0.0")},
        {"macos null", R"({"schema_version":1,"clients":{"macos":null}})", JsonError::Kind::valueNotFound},
        {"clients an array", R"({"schema_version":1,"clients":[]})", JsonError::Kind::typeMismatch},
        {"enabled without notes",
         R"({"schema_version":1,"clients":{"macos":{"enabled":true,"version":"1","minimum_os":"12.0",)"
         R"("downloads":{"arm64":"https://h/a"}}}})",
         JsonError::Kind::keyNotFound},
        {"enabled as a number", R"({"schema_version":1,"clients":{"macos":{"enabled":1}}})",
         JsonError::Kind::typeMismatch},
        {"a download that is a number",
         withUpdate(R"({"version":"2","minimum_macos":"12.0","downloads":{"x86_64":5},"notes":{"zh":"a","en":"b"}})"),
         JsonError::Kind::typeMismatch},
        {"not JSON", "{", JsonError::Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeOutcome(c.document).value, c.expected) << c.name;
    }
}

TEST(ClientBulletinDecode, SizeIsRefusedBeforeParsing) {
    std::string padded = withUpdate(validUpdate);
    // Spaces after the closing brace are still valid JSON, so this document has exactly the
    // largest accepted size.
    padded.append(ClientBulletin::maximumBytes - padded.size(), ' ');
    EXPECT_EQ(decodeOutcome(padded).value, decltype(Outcome::value)(std::string("2.0.0")));
    // Invalid JSON one byte over: `format`, so no parse ran.
    EXPECT_EQ(decodeOutcome(std::string(ClientBulletin::maximumBytes + 1, '{')).value,
              decltype(Outcome::value)(format));
}

TEST(ClientBulletinDecode, UpdateLimits) {
    // version and minimum are placed inside JSON strings, so the doubled backslash in some rows
    // becomes a real line break after decoding; downloads is inserted as a JSON object.
    const auto update = [](std::string version, std::string minimum, std::string downloads) {
        return withUpdate(R"({"version":")" + version + R"(","minimum_macos":")" + minimum + R"(","downloads":)" +
                          downloads + R"(,"notes":{"zh":"z","en":"e"}})");
    };
    const std::string okDownloads = R"({"x86_64":"https://h/x"})";
    struct Case {
        std::string document;
        bool accepted;
    } cases[] = {
        {update("1.2.3", "12.0", okDownloads), true},
        {update("007", "12.0", okDownloads), true},
        {update(std::string(40, '1'), "12.0", okDownloads), true},
        {update(std::string(41, '1'), "12.0", okDownloads), false},
        {update("v1.2", "12.0", okDownloads), false},
        {update("1..2", "12.0", okDownloads), false},
        {update(".1", "12.0", okDownloads), false},
        {update("1.", "12.0", okDownloads), false},
        {update("1.2 ", "12.0", okDownloads), false},
        {update("1.0\\n", "12.0", okDownloads), false},
        {update("1", "12.0.1", okDownloads), true},
        {update("1", "12", okDownloads), false},
        {update("1", "1234.0", okDownloads), false},
        {update("1", "12.0.1.2", okDownloads), false},
        {update("1", "12.0\\n", okDownloads), false},
        {update("1", "١٢.٠", okDownloads), true},
        {update("1", "12.0", "{}"), false},
        {update("1", "12.0", R"({"ppc":"https://h/x"})"), false},
        {update("1", "12.0", R"({"arm64":"https://h/a","x86_64":"https://h/x"})"), true},
        {update("1", "12.0", R"({"x86_64":"http://h/x"})"), false},
        {update("1", "12.0", R"({"x86_64":"HTTPS://h/x"})"), false},
        {update("1", "12.0", R"({"x86_64":"https:///x"})"), false},
        {update("1", "12.0", R"({"x86_64":"https://u@h/x"})"), false},
        {update("1", "12.0", R"({"x86_64":"https://@h/x"})"), false},
        {update("1", "12.0", R"({"x86_64":"https://h/x#"})"), false},
        {update("1", "12.0", R"({"x86_64":"https://h:8443/x?y=1"})"), true},
    };
    for (const auto& c : cases) {
        const auto outcome = decodeOutcome(c.document).value;
        if (c.accepted) {
            EXPECT_TRUE(std::holds_alternative<std::string>(outcome)) << c.document;
        } else {
            // A reader error does not count as a refusal, so a row with broken JSON cannot pass by
            // accident.
            EXPECT_EQ(outcome, decltype(outcome)(format)) << c.document;
        }
    }
}

// The limit is 20,000 characters as a reader sees them, not bytes or code points. An e with a
// combining accent is one character of three bytes, so the longest accepted text here takes 60,000
// bytes, and the whole document must still fit within maximumBytes.
TEST(ClientBulletinDecode, NotesAreNonBlankAndCountedInCharacters) {
    const auto accepted = [](const std::string& zh) {
        return std::holds_alternative<std::string>(decodeOutcome(withNotes(zh)).value);
    };
    EXPECT_FALSE(accepted(" \\n\\t　"));
    EXPECT_FALSE(accepted(""));
    EXPECT_TRUE(accepted(std::string(20'000, 'a')));
    EXPECT_FALSE(accepted(std::string(20'001, 'a')));
    // 40,000 code points, 20,000 characters.
    EXPECT_TRUE(accepted(repeatedText("e\u0301", 20'000)));
    EXPECT_FALSE(accepted(repeatedText("e\u0301", 20'001)));
}

// An accepted address comes back character for character, including port and query. A bare # at
// the end, or a password without a user name, is enough for a refusal.
TEST(ClientBulletinDecode, HttpsAddressIsRebuiltUnchanged) {
    EXPECT_EQ(ClientBulletin::httpsURL("https://h:8443/x?y=1"), "https://h:8443/x?y=1");
    EXPECT_EQ(ClientBulletin::httpsURL("https://h:8443/x?y=1#"), std::nullopt);
    EXPECT_EQ(ClientBulletin::httpsURL("https://:p@h/"), std::nullopt);
    EXPECT_EQ(ClientBulletin::httpsURL("not a url"), std::nullopt);
}

// Runs are compared as numbers from the left: 1.9 is below 1.10 although text order says
// otherwise. Missing parts count as zero, so 1.2 and 1.2.0 are equal, shown by neither being below
// the other.
TEST(NumericAppVersion, OrdersRunsAsNumbersOfAnyLength) {
    // Far beyond any machine integer.
    const std::string longNines(40, '9');
    // Differs from longNines only in its last digit, so a comparison that loses precision would
    // call the two equal.
    const std::string longEight = std::string(39, '9') + "8";
    struct Case {
        std::string a, b;
        bool aBelow, bBelow;
    } cases[] = {
        {"1.2", "1.2.0", false, false},   {"01.002", "1.2", false, false},     {"1.9", "1.10", true, false},
        {"1.999", "2", true, false},      {longEight, longNines, true, false}, {"0", "0.0.1", true, false},
        {"1.0.0.0.0", "1", false, false},
    };
    for (const auto& c : cases) {
        const auto a = NumericAppVersion::make(c.a);
        const auto b = NumericAppVersion::make(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(*a < *b, c.aBelow) << c.a << " < " << c.b;
        EXPECT_EQ(*b < *a, c.bBelow) << c.b << " < " << c.a;
    }
    // Leading zeros are removed, but a run of zeros keeps one: 0010 becomes 10 and 000 becomes 0.
    EXPECT_EQ(NumericAppVersion::make("0010.000")->parts(), (std::vector<std::string>{"10", "0"}));
}

// Fills the struct directly, past the checks in decode, so a row can hold an http download that
// decoding would refuse.
ClientBulletin::Update bulletinOffer(std::string version, std::string minimum,
                                     std::map<std::string, std::string> downloads) {
    return {.version = std::move(version),
            .minimumMacOS = std::move(minimum),
            .downloads = std::move(downloads),
            .notes = {"z", "e"}};
}

TEST(ClientBulletinUpdate, IsAvailableOnlyWhenNewerSupportedAndInstallable) {
    const std::map<std::string, std::string> intel{{"x86_64", "https://h/x"}};
    struct Case {
        ClientBulletin::Update update;
        std::string current, system;
        bool available;
    } cases[] = {
        {bulletinOffer("2.0.0", "12.0", intel), "1.9.5", "13.0.0", true},
        {bulletinOffer("1.2", "12.0", intel), "1.2.0", "13.0.0", false},
        {bulletinOffer("1.10", "12.0", intel), "1.9", "13.0.0", true},
        {bulletinOffer("2", "12.0", intel), "1.2-beta", "13.0.0", false},
        {bulletinOffer("0.0.1", "12.0", intel), "0", "13.0.0", true},
        {bulletinOffer("2", "13.0", intel), "1", "12.6.1", false},
        {bulletinOffer("2", "13.0", intel), "1", "13.0.0", true},
        {bulletinOffer("2", "12.0.1", intel), "1", "13", true},
        {bulletinOffer("2", "13.0.1", intel), "1", "13.x.1", true},
        {bulletinOffer("2", "13.0.1", intel), "1", "+13.0.1", true},
        {bulletinOffer("2", "١٢.٠", intel), "1", "1.0.0", true},
        {bulletinOffer("2", "12.0", {{"arm64", "https://h/a"}}), "1", "13.0.0", false},
        {bulletinOffer("2", "12.0", {{"x86_64", "http://h/x"}}), "1", "13.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.update.isAvailable(c.current, c.system, "x86_64"), c.available)
            << c.update.version << " vs " << c.current << " on " << c.system << " needing " << c.update.minimumMacOS;
    }
}

TEST(BulletinText, ValueFollowsTheLanguageWithoutFallback) {
    const BulletinText text{.zh = "中", .en = ""};
    EXPECT_EQ(text.value(true), "中");
    EXPECT_EQ(text.value(false), "");
}

}  // namespace
}  // namespace velora

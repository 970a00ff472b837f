/*
 * Checks how website announcements are decoded from JSON, how their body text is chosen, how their
 * dates are read, and how a saved record survives encoding. Each case goes through the strict
 * JsonReader, either from raw text, where the exact spelling of a number matters, or from a JSON
 * value built in the test. The later tests wrap a decoded announcement in WebsiteAnnouncementSaved
 * together with two addresses and read it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "VeloraClient/account/WebsiteAnnouncement.h"
#include "VeloraClient/account/WebsiteAnnouncementSaved.h"
#include "platform/json/JsonError.h"
#include "platform/json/JsonReader.h"

namespace velora {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Dumping and reading again turns the test library's value into the JsonValue the decoder takes,
// so generated input passes the same strict reader as literal text. The 16 MiB bound leaves room
// for the oversized fields below.
JsonValue tree(const json& value) {
    return JsonReader::read(value.dump(), JsonSyntax::strict, std::size_t{1} << 24);
}

WebsiteAnnouncement read(const std::string& text) {
    return WebsiteAnnouncement::decode(JsonReader::read(text, JsonSyntax::strict, std::size_t{1} << 24));
}

TEST(WebsiteAnnouncementTest, IntegerIdentifierIsReadAsTextAndWrittenBackAsAString) {
    const auto announcement = read(R"({"id":17,"content":"<p>Maintenance tonight</p>","extra":true})");
    EXPECT_EQ(announcement.id(), "17");
    EXPECT_FALSE(announcement.date().has_value());
    EXPECT_FALSE(announcement.markdown().has_value());
    EXPECT_TRUE(announcement.usesHTML());
    EXPECT_EQ(announcement.body(), "<p>Maintenance tonight</p>");
    // The identifier comes back as a string, the unknown key is dropped, and the absent date and
    // markdown are left out rather than written as null.
    EXPECT_EQ(announcement.toJson(), json::parse(R"({"id":"17","content":"<p>Maintenance tonight</p>"})"));
    EXPECT_EQ(WebsiteAnnouncement::decode(tree(announcement.toJson())), announcement);
}

TEST(WebsiteAnnouncementTest, BlankContentFallsBackToMarkdownAndKeepsItsSpaces) {
    struct Case {
        const char* text;
        std::string content;
        std::string body;
    };
    // Blank content gives way to markdown as the body, yet content() still returns the blanks as
    // written; null content reads as empty. The third case shows that blank covers Unicode spaces
    // too.
    for (const Case& c : {Case{R"({"id":"a1","content":"   ","markdown":"word"})", "   ", "word"},
                          Case{R"({"content":null,"markdown":"word"})", "", "word"},
                          Case{R"({"content":"\u3000\u00a0\u2028","markdown":"w"})", "\u3000\u00a0\u2028", "w"}}) {
        const auto announcement = read(c.text);
        EXPECT_FALSE(announcement.usesHTML()) << c.text;
        EXPECT_EQ(announcement.content(), c.content) << c.text;
        EXPECT_EQ(announcement.body(), c.body) << c.text;
    }
    // A zero-width space is no white space: it is a body of its own.
    EXPECT_TRUE(read(R"({"content":"\u200b"})").usesHTML());
}

TEST(WebsiteAnnouncementTest, UnusableObjectsFailWithTheirOwnErrorKind) {
    // No usable body in either field is Invalid, even when both keys are missing. The group after
    // it holds values of the wrong type, at the root or in a field, which give a JsonError of kind
    // typeMismatch instead.
    for (const char* text : {R"({"content":"","markdown":" \n"})", R"({"markdown":""})", "{}",
                             R"({"content":" ","markdown":"\u0085\u000b"})"}) {
        EXPECT_THROW(read(text), WebsiteAnnouncement::Invalid) << text;
    }
    for (const char* text : {R"({"content":"x","date":20240501})", R"({"content":7})",
                             R"({"content":"x","markdown":["m"]})", R"(["content"])", R"("text")"}) {
        try {
            read(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const JsonError& error) {
            EXPECT_EQ(error.kind(), JsonError::Kind::typeMismatch) << text;
        }
    }
}

TEST(WebsiteAnnouncementTest, TextLimitsCountUtf8BytesOfEachFieldAlone) {
    const std::size_t limit = WebsiteAnnouncement::maximumTextBytes;
    const auto withContent = [](std::string content, std::optional<std::string> markdown = std::nullopt) {
        json object{{"content", std::move(content)}};
        if (markdown) object["markdown"] = *markdown;
        return tree(object);
    };
    EXPECT_NO_THROW(WebsiteAnnouncement::decode(withContent(std::string(limit, 'a'))));
    EXPECT_THROW(WebsiteAnnouncement::decode(withContent(std::string(limit + 1, 'a'))), WebsiteAnnouncement::Invalid);
    // Markdown over the limit is refused even though the content alone would supply the body.
    EXPECT_THROW(WebsiteAnnouncement::decode(withContent("shown", std::string(limit + 1, 'm'))),
                 WebsiteAnnouncement::Invalid);
    // The character takes three bytes in UTF-8, so 87,382 of them make 262,146 bytes; a limit that
    // counted characters would let this text through.
    std::string chinese;
    for (int i = 0; i < 87'382; ++i) chinese += "公";
    EXPECT_THROW(WebsiteAnnouncement::decode(withContent(chinese)), WebsiteAnnouncement::Invalid);
}

TEST(WebsiteAnnouncementTest, IdentifierOfAnotherKindIsSimplyAbsent) {
    // The identifiers are spliced in as raw text because a dump would not keep spellings such as
    // 1e2. 17.0 and 1e2 are whole in value but not written as integers, and 9223372036854775808 is
    // one past the largest signed 64-bit integer.
    for (const char* id : {"null", "1.5", "true", "{}", "9223372036854775808", "17.0", "1e2"}) {
        const auto announcement = read(std::string(R"({"content":"x","id":)") + id + "}");
        EXPECT_FALSE(announcement.id().has_value()) << id;
    }
    EXPECT_EQ(read(R"({"content":"x","id":-3})").id(), "-3");
}

TEST(WebsiteAnnouncementTest, PublicationDateReadsTheFixedFormThenInternetTime) {
    const sys_seconds half_past_eight = sys_days(2024y / May / 1) + 8h + 30min;
    struct Case {
        const char* date;
        std::optional<sys_seconds> expected;
    };
    // The fixed form is taken as UTC, with outer spaces ignored and two digits needed for month,
    // day and hour. Offsets are subtracted: 16:30 at +08:00 and 03:00 at -05:30 are both 08:30
    // UTC. A day that does not exist, hour 24, a fraction of a second or a missing zone gives no
    // date.
    const Case cases[] = {
        {" 2024-05-01 08:30:00 ", half_past_eight},
        {"2024-5-1 8:30:00", std::nullopt},
        {"2024-02-30 10:00:00", std::nullopt},
        {"2024-05-01 24:00:00", std::nullopt},
        {"2024-05-01T16:30:00+08:00", half_past_eight},
        {"2024-05-01T08:30:00Z", half_past_eight},
        {"2024-05-01T03:00:00-05:30", half_past_eight},
        {"2024-05-01T08:30:00.250Z", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T08:30:00", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto announcement = WebsiteAnnouncement::decode(tree(json{{"content", "x"}, {"date", c.date}}));
        EXPECT_EQ(announcement.publicationDate(), c.expected) << c.date;
    }
    EXPECT_FALSE(read(R"({"content":"x"})").publicationDate().has_value());
}

TEST(WebsiteAnnouncementSavedTest, RoundTripKeepsAnnouncementAddressAndSource) {
    const WebsiteAnnouncementSaved saved(read(R"({"id":5,"date":"2024-05-01 08:30:00","content":"<b>hi</b>"})"),
                                         "https://api.velora.test/", "https://cfg.velora.test/s.json");
    const auto again = WebsiteAnnouncementSaved::decode(saved.encode());
    EXPECT_EQ(again, saved);
    // The encoded record has to stay on one line.
    EXPECT_EQ(saved.encode().find('\n'), std::string::npos);
}

TEST(WebsiteAnnouncementSavedTest, IncompleteOrWrongRecordsCannotBeRead) {
    const std::string announcement = R"({"content":"<p>x</p>"})";
    // In order: no source, an address of the wrong type, an address that does not parse, an
    // announcement without a body, no announcement, an array as root, and broken JSON. They fail
    // in different layers, so the test accepts any exception type.
    const std::string cases[] = {
        R"({"announcement":)" + announcement + R"(,"baseURL":"https://a.velora.test/"})",
        R"({"announcement":)" + announcement + R"(,"baseURL":7,"source":"s"})",
        R"({"announcement":)" + announcement + R"(,"baseURL":"not a url","source":"s"})",
        R"({"announcement":{"content":" "},"baseURL":"https://a.velora.test/","source":"s"})",
        R"({"baseURL":"https://a.velora.test/","source":"s"})",
        R"([1,2])",
        "{",
    };
    for (const auto& text : cases) {
        EXPECT_ANY_THROW(WebsiteAnnouncementSaved::decode(text)) << text;
    }
}

}  // namespace
}  // namespace velora

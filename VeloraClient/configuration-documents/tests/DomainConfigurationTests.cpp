/*
 * Pins how the text of a service document becomes a DomainConfiguration, and in which of two ways
 * it fails. Tests mostly build the text with document(), which supplies two valid addresses, so a
 * case needs to vary only the login entries or one added key. outcome() turns the exception type
 * into an enum that tables can compare, while decode() returns the object whose getters are
 * checked. Faults in the three required keys end the whole document, whereas faults in the
 * optional addresses and DNS backups are absorbed as an absent value or the default list.
 */
#include "VeloraClient/configuration-documents/DomainConfiguration.h"

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "platform/json/JsonError.h"

namespace velora {
namespace {

// Bare key and value pairs without braces, so that they can be joined with commas into a document
// or left out to test a missing key.
const std::string shop = R"("sU": "https://shop.example")";
const std::string site = R"("jU": "https://www.example")";

// Both arguments are pasted in as raw JSON, so a caller can pass a value of the wrong type or even
// malformed text. An extra member must not bring its own leading comma, because one is added here
// when extra is not empty.
std::string document(const std::string& loginDomains, const std::string& extra = "") {
    return "{\"oU\": " + loginDomains + ", " + shop + ", " + site + (extra.empty() ? "" : ", " + extra) + "}";
}

DomainConfiguration decode(const std::string& text) {
    return DomainConfiguration::decode(toBytes(text));
}

// How a document ends: decoded, the decoder's own refusal, or the reader's error.
enum class Outcome { decoded, invalid, readerError };

// Two exception types are told apart and no others: anything else escapes and fails the running
// test instead of being counted as a refusal.
Outcome outcome(const std::string& text) {
    try {
        decode(text);
        return Outcome::decoded;
    } catch (const DomainConfiguration::Invalid&) {
        return Outcome::invalid;
    } catch (const JsonError&) {
        return Outcome::readerError;
    }
}

// Repeats one valid origin, so a limit tested with this list counts elements and not distinct
// addresses. A count of 2 gives two equal strings between one pair of brackets.
std::string entries(std::size_t count) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) list += (i ? ", " : "") + std::string("\"https://login.example\"");
    return list + "]";
}

// The split between the two failures follows the kind of fault. A missing key, a wrong JSON type
// or broken syntax comes from the reader, while a value of the right type that breaks a rule, such
// as an empty list, a 33rd entry or a path in an origin, is the decoder's own refusal.
TEST(DomainConfiguration, DocumentsEndAsTheRulesSay) {
    const struct {
        const char* name;
        std::string text;
        Outcome expected;
    } cases[] = {
        {"32 login entries", document(entries(32)), Outcome::decoded},
        {"33 login entries", document(entries(33)), Outcome::invalid},
        {"no login entries", document("[]"), Outcome::invalid},
        {"entry that is a number", document("[7]"), Outcome::readerError},
        {"entry that is an array", document("[[\"https://a.example\"]]"), Outcome::readerError},
        {"entry that is null", document("[null]"), Outcome::readerError},
        {"entry that is a boolean", document("[true]"), Outcome::readerError},
        {"object entry without url", document(R"([{"name": "x"}])"), Outcome::readerError},
        {"object entry with a numeric name", document(R"([{"url": "https://a.example", "name": 1}])"),
         Outcome::readerError},
        {"entry string breaking the origin rule", document(R"(["https://a.example/x"])"), Outcome::invalid},
        {"object entry url breaking the origin rule", document(R"([{"url": "ftp://a.example"}])"), Outcome::invalid},
        {"oU missing", "{" + shop + ", " + site + "}", Outcome::readerError},
        {"oU not an array", document("\"https://a.example\""), Outcome::readerError},
        {"sU missing", R"({"oU": ["https://a.example"], "jU": "https://www.example"})", Outcome::readerError},
        {"jU missing", R"({"oU": ["https://a.example"], "sU": "https://shop.example"})", Outcome::readerError},
        {"sU a number", R"({"oU": ["https://a.example"], "sU": 1, "jU": "https://www.example"})", Outcome::readerError},
        {"sU plain http", R"({"oU": ["https://a.example"], "sU": "http://shop.example", "jU": "https://w.example"})",
         Outcome::decoded},
        {"jU with a path", R"({"oU": ["https://a.example"], "sU": "https://s.example", "jU": "https://w.example/p"})",
         Outcome::invalid},
        {"top level an array", "[" + document(entries(1)) + "]", Outcome::readerError},
        {"malformed text", "{\"oU\": [", Outcome::readerError},
    };
    // EXPECT and not ASSERT, so one run reports each broken row under its name.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

// An accepted origin keeps its spelling, including a capital scheme and a single final slash; only
// white space around it is trimmed. An empty query, fragment or user part is refused as well, so
// testing those parts for emptiness would not be enough.
TEST(DomainConfiguration, OriginRule) {
    // The text ends up inside a JSON string, so the doubled backslashes reach the reader as JSON
    // escapes for a newline, a tab and U+2028, which are then trimmed as white space.
    const struct {
        const char* text;
        std::optional<std::string> kept;  // nullopt: the document fails
    } cases[] = {
        {"https://a.example", "https://a.example"},
        {"https://a.example/", "https://a.example/"},
        {"HTTPS://a.example", "HTTPS://a.example"},
        {"http://192.0.2.1", "http://192.0.2.1"},
        {"https://a.example:8443", "https://a.example:8443"},
        {" \\n\\thttps://a.example\\u2028 ", "https://a.example"},
        {"https://a.example/x", std::nullopt},
        {"https://a.example//", std::nullopt},
        {"https://a.example?", std::nullopt},
        {"https://a.example/?q=1", std::nullopt},
        {"https://a.example#", std::nullopt},
        {"https://@a.example", std::nullopt},
        {"https://u:p@a.example", std::nullopt},
        {"https://u@a.example", std::nullopt},
        {"a.example", std::nullopt},
        {"//a.example", std::nullopt},
        {"ftp://a.example", std::nullopt},
        {"https://", std::nullopt},
        {"https:///", std::nullopt},
        {"https://a b.example", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string text = document("[" + std::string("\"") + c.text + "\"]");
        if (c.kept) {
            // This must be ASSERT: decoding a refused text on the next line would throw and hide
            // which row failed.
            ASSERT_EQ(outcome(text), Outcome::decoded) << c.text;
            EXPECT_EQ(decode(text).loginDomains().front().url, *c.kept) << c.text;
        } else {
            EXPECT_EQ(outcome(text), Outcome::invalid) << c.text;
        }
    }
}

// Plain strings and objects may be mixed in one list. A missing or null name gives the same name
// as a plain string entry, unknown members are ignored, and the repeated first address stays as a
// fifth element.
TEST(DomainConfiguration, EntriesKeepTheirOrderNamesAndDuplicates) {
    const auto configuration = decode(document(
        R"(["https://a.example", {"url": "https://b.example"}, {"url": "https://c.example", "name": null},
            {"url": "https://d.example", "name": "s4", "extra": [1]}, "https://a.example"])"));
    // Each pair is name first, then address. Comparing whole vectors checks the order and the
    // count together.
    const std::vector<DomainConfiguration::Endpoint> expected = {{"", "https://a.example"},
                                                                 {"", "https://b.example"},
                                                                 {"", "https://c.example"},
                                                                 {"s4", "https://d.example"},
                                                                 {"", "https://a.example"}};
    EXPECT_EQ(configuration.loginDomains(), expected);
    EXPECT_EQ(configuration.shopURL(), "https://shop.example");
    EXPECT_EQ(configuration.websiteURL(), "https://www.example");
}

// These addresses follow a different rule from origins: a path and a query are allowed, but plain
// http is not. A value that breaks the rule, or has the wrong JSON type, leaves the field empty
// and the document still decodes.
TEST(DomainConfiguration, HttpsFileAddressesDegradeToAbsent) {
    const struct {
        const char* value;
        std::optional<std::string> expected;
    } cases[] = {
        {R"("https://r.example/deep/path/rules.json?v=2")", "https://r.example/deep/path/rules.json?v=2"},
        {R"("  https://r.example:444/r.json ")", "https://r.example:444/r.json"},
        {R"("HTTPS://r.example")", "HTTPS://r.example"},
        {R"("http://r.example/r.json")", std::nullopt},
        {R"("https://r.example/a b.json")", std::nullopt},
        {R"("https://r.example/r.json#f")", std::nullopt},
        {R"("https://u@r.example/r.json")", std::nullopt},
        {R"("https:///r.json")", std::nullopt},
        {"7", std::nullopt},
        {"null", std::nullopt},
        {"[\"https://r.example\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string value = c.value;
        // The same raw JSON value goes under both keys, so the two fields are held to one rule and
        // neither can spoil the other.
        const auto configuration = decode(document(entries(1), "\"rU\": " + value + ", \"mv\": " + value));
        EXPECT_EQ(configuration.routingRulesURL(), c.expected) << c.value;
        EXPECT_EQ(configuration.macUpdateURL(), c.expected) << c.value;
    }
    const auto without = decode(document(entries(1)));
    EXPECT_FALSE(without.routingRulesURL());
    EXPECT_FALSE(without.macUpdateURL());
}

TEST(DomainConfiguration, DnsBackupsTakeTheFirstFourDistinctValidEndpoints) {
    // The result of make is dereferenced unchecked, so pass only texts that it accepts.
    const auto endpoint = [](const char* text) { return *DNSBackupEndpoint::make(text); };
    // Traced through the list: the first two elements are skipped as unusable, the third is taken,
    // its repeat is skipped, and the next three bring the count to four. The last element is valid
    // but comes too late.
    const auto configuration = decode(document(
        entries(1), R"("dnsBackup": ["not a url", 7, "https://192.0.2.1", "https://192.0.2.1", "https://192.0.2.2",
                       "https://[2001:db8::1]/q", "https://192.0.2.4:8443", "https://192.0.2.5"])"));
    EXPECT_EQ(configuration.dnsBackup(), (std::vector<DNSBackupEndpoint>{
                                             endpoint("https://192.0.2.1"), endpoint("https://192.0.2.2"),
                                             endpoint("https://[2001:db8::1]/q"), endpoint("https://192.0.2.4:8443")}));
    // The fifth valid element is never examined: a malformed one there changes nothing.
    const auto malformedAfter =
        decode(document(entries(1), R"("dnsBackup": ["https://192.0.2.1", "https://192.0.2.2", "https://192.0.2.3",
                       "https://192.0.2.4", {"x": 1}])"));
    EXPECT_EQ(malformedAfter.dnsBackup().size(), 4u);
    // A value that is null, not an array, empty or without one usable element falls back to the
    // defaults, so these documents neither fail nor end up with an empty backup list.
    for (const char* value : {"", R"("dnsBackup": [])", R"("dnsBackup": "https://192.0.2.1")",
                              R"("dnsBackup": ["https://dns.example/dns-query", 1, null])", R"("dnsBackup": null)"}) {
        EXPECT_EQ(decode(document(entries(1), value)).dnsBackup(), DNSBackupEndpoint::defaults()) << value;
    }
}

TEST(DomainConfiguration, SizeLimitIsCheckedBeforeParsing) {
    const std::string base = document(entries(1));
    std::string exact = base;
    // The padding goes in just after the opening brace, where spaces are plain JSON white space,
    // so the text stays valid at exactly the limit.
    exact.insert(1, DomainConfiguration::maximumBytes - base.size(), ' ');
    ASSERT_EQ(exact.size(), DomainConfiguration::maximumBytes);
    EXPECT_EQ(outcome(exact), Outcome::decoded);
    // A trailing space is harmless to the reader, so only the size check can cause this refusal.
    EXPECT_EQ(outcome(exact + " "), Outcome::invalid);
    // Malformed text one byte over the limit is refused for its size, not read.
    EXPECT_EQ(outcome("{" + std::string(DomainConfiguration::maximumBytes, '[')), Outcome::invalid);
}

TEST(DomainConfiguration, ReadsJson5AndIgnoresOtherKeys) {
    // One text covers comments, unquoted keys, single quotes, trailing commas, a hexadecimal
    // number and Infinity. The unused keys show that their values must still be readable syntax,
    // although nothing is kept of them.
    const auto configuration = decode(R"(// service document
        {
          oU: ['https://a.example', {name: 's2', url: 'http://192.0.2.1',},],  /* origins */
          sU: "https://shop.example", jU: 'https://www.example',
          sP: '/u/s', cP: '/u/c', hex: 0x1F, big: Infinity, 'nested': [[[]]],
        })");
    EXPECT_EQ(configuration.loginDomains().size(), 2u);
    EXPECT_EQ(configuration.loginDomains()[1], (DomainConfiguration::Endpoint{"s2", "http://192.0.2.1"}));
    // With the document's own object, 64 levels in all.
    std::string deep = "[]";
    // The text starts at one level, so 62 wraps give 63 nested arrays and the enclosing object
    // makes 64. One more bracket gives 65 levels, which the reader refuses.
    for (int i = 0; i < 62; ++i) deep = "[" + deep + "]";
    EXPECT_EQ(outcome(document(entries(1), "\"ignored\": " + deep)), Outcome::decoded);
    EXPECT_EQ(outcome(document(entries(1), "\"ignored\": [" + deep + "]")), Outcome::readerError);
    // Extreme nesting must end as an ordinary reader error. The text also has to stay within
    // maximumBytes, or the outcome would be invalid instead.
    EXPECT_EQ(outcome(document(entries(1), "\"ignored\": " + std::string(100'000, '['))), Outcome::readerError);
}

TEST(DomainConfiguration, BuiltInDocumentDecodesWithItsFourOriginsInOrder) {
    const auto configuration = DomainConfiguration::decode(toBytes(DomainConfiguration::builtInDocument()));
    // ASSERT guards the indexing below, which would read past the end of a shorter list.
    ASSERT_EQ(configuration.loginDomains().size(), 4u);
    // The order is deliberately checked as written and is not sorted by name.
    const char* names[] = {"s1", "s3", "s4", "s2"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(configuration.loginDomains()[i].name, names[i]);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(configuration.loginDomains()[i].url.starts_with("https://"));
    // The last origin uses plain http, so an origin rule narrowed to https would make the built-in
    // document itself undecodable.
    EXPECT_TRUE(configuration.loginDomains()[3].url.starts_with("http://"));
    EXPECT_TRUE(configuration.shopURL().starts_with("https://"));
    EXPECT_FALSE(configuration.routingRulesURL());
    EXPECT_FALSE(configuration.macUpdateURL());
    EXPECT_EQ(configuration.dnsBackup(), DNSBackupEndpoint::defaults());
}

}  // namespace
}  // namespace velora

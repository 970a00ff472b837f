/*
 * Pins which rule documents RoutingRules::decode accepts and which of two errors ends the others.
 * Fields starts as a valid document whose values are raw JSON text, so a case replaces one value
 * and text() joins them again. rulesOutcome() then decodes the text and reduces the result to an
 * enum that tables can compare. Separate tests cover exact field values, list lengths and the size
 * limit.
 */
#include "VeloraClient/configuration-documents/RoutingRules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/JsonError.h"

namespace velora {
namespace {

// String values carry their own quotes and lists their own brackets. This lets a case put in a
// number, a wrong type or broken syntax without another helper.
struct Fields {
    std::string version = "1";
    std::string revision = "\"r1\"";
    std::string updatedAt = "\"2024-05-01T08:30:00Z\"";
    std::string interval = "6";
    std::string proxy = R"(["example.com", "a-b.example.org"])";
    std::string direct = R"(["example.cn"])";
    std::string cidr = R"(["10.0.0.0/8", "2001:db8::/32"])";
    // Pasted in right after the last value, so it has to bring its own leading comma. A comma
    // alone therefore produces a trailing comma.
    std::string extra;

    std::string text() const {
        return "{\"version\": " + version + ", \"revision\": " + revision + ", \"updated_at\": " + updatedAt +
               ", \"update_interval_hours\": " + interval + ", \"proxy_domain_suffix\": " + proxy +
               ", \"direct_domain_suffix\": " + direct + ", \"direct_ip_cidr\": " + cidr + extra + "}";
    }
};

// format stands for a rule broken by a readable value and for a text over the size limit.
// readerError stands for malformed text, a missing key or a wrong JSON type.
enum class RulesOutcome { decoded, format, readerError };

// Any other exception type escapes and fails the test, so it cannot pass for a refusal.
RulesOutcome rulesOutcome(const std::string& text) {
    try {
        RoutingRules::decode(toBytes(text));
        return RulesOutcome::decoded;
    } catch (const RoutingRules::Invalid&) {
        return RulesOutcome::format;
    } catch (const JsonError&) {
        return RulesOutcome::readerError;
    }
}

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// The entry is not escaped, so it must be plain text. Two quotes and a comma make three extra
// bytes for each entry, plus two for the brackets: 100,000 entries of nine bytes reserve 1,200,002
// bytes at once.
std::string list(std::size_t count, const std::string& entry) {
    std::string text = "[";
    text.reserve(count * (entry.size() + 3) + 2);
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + entry + "\"";
    return text + "]";
}

TEST(RoutingRules, DecodesEveryFieldAsWritten) {
    const auto rules = RoutingRules::decode(toBytes(Fields{}.text()));
    // The time is expected as the original text and not as a converted value. The two domain lists
    // have the same type, so swapping them would compile; their different contents here would
    // reveal it.
    EXPECT_EQ(rules, RoutingRules(1, "r1", "2024-05-01T08:30:00Z", 6, {"example.com", "a-b.example.org"},
                                  {"example.cn"}, {"10.0.0.0/8", "2001:db8::/32"}));
}

TEST(RoutingRules, EveryRuleAndReaderErrorEndsTheDocument) {
    // Each case starts from a fresh valid document, so its outcome can be blamed on the one
    // change. The parameter is auto because each lambda has its own type.
    const auto with = [](auto change) {
        Fields fields;
        change(fields);
        return fields.text();
    };
    // Edges are tested in pairs where a limit exists: 128 and 129 bytes for the revision, 168 and
    // 169 for the interval, 128 and 129 for an IPv6 prefix. Times need seconds and a zone, and the
    // day must exist in that year. Domain names need at least two lower-case labels, and the last
    // may not be all digits, which keeps an IPv4 address out of the domain lists. One bad entry
    // refuses the whole document and is not just skipped.
    const struct {
        const char* name;
        std::string text;
        RulesOutcome expected;
    } cases[] = {
        {"version 2", with([](Fields& f) { f.version = "2"; }), RulesOutcome::format},
        {"version as a string", with([](Fields& f) { f.version = "\"1\""; }), RulesOutcome::readerError},
        {"version 1.0", with([](Fields& f) { f.version = "1.0"; }), RulesOutcome::decoded},
        {"version 1.5", with([](Fields& f) { f.version = "1.5"; }), RulesOutcome::readerError},
        {"revision of 128 bytes", with([](Fields& f) { f.revision = inQuotes(std::string(128, 'r')); }),
         RulesOutcome::decoded},
        {"revision of 129 bytes", with([](Fields& f) { f.revision = inQuotes(std::string(129, 'r')); }),
         RulesOutcome::format},
        {"revision of 43 three-byte characters", with([](Fields& f) {
             // Each character takes three bytes in UTF-8, so 43 of them make 129 bytes, one over
             // the limit. A check that counted characters would let this through.
             std::string text;
             for (int i = 0; i < 43; ++i) text += "\xE8\xA7\x84";
             f.revision = inQuotes(text);
         }),
         RulesOutcome::format},
        {"empty revision", with([](Fields& f) { f.revision = "\"\""; }), RulesOutcome::format},
        {"offset time", with([](Fields& f) { f.updatedAt = "\"2024-05-01T08:30:00+08:00\""; }), RulesOutcome::decoded},
        {"fractional seconds", with([](Fields& f) { f.updatedAt = "\"2024-05-01T08:30:00.5Z\""; }),
         RulesOutcome::format},
        {"no time zone", with([](Fields& f) { f.updatedAt = "\"2024-05-01T08:30:00\""; }), RulesOutcome::format},
        {"date alone", with([](Fields& f) { f.updatedAt = "\"2024-05-01\""; }), RulesOutcome::format},
        {"offset without colon", with([](Fields& f) { f.updatedAt = "\"2024-05-01T08:30:00+0800\""; }),
         RulesOutcome::format},
        {"30 February", with([](Fields& f) { f.updatedAt = "\"2024-02-30T00:00:00Z\""; }), RulesOutcome::format},
        {"29 February of a leap year", with([](Fields& f) { f.updatedAt = "\"2024-02-29T00:00:00Z\""; }),
         RulesOutcome::decoded},
        {"hour 24", with([](Fields& f) { f.updatedAt = "\"2024-05-01T24:00:00Z\""; }), RulesOutcome::format},
        {"interval 0", with([](Fields& f) { f.interval = "0"; }), RulesOutcome::format},
        {"interval 1", with([](Fields& f) { f.interval = "1"; }), RulesOutcome::decoded},
        {"interval 168", with([](Fields& f) { f.interval = "168"; }), RulesOutcome::decoded},
        {"interval 169", with([](Fields& f) { f.interval = "169"; }), RulesOutcome::format},
        {"empty lists", with([](Fields& f) { f.proxy = f.direct = f.cidr = "[]"; }), RulesOutcome::decoded},
        {"duplicates", with([](Fields& f) { f.proxy = R"(["a.example", "a.example"])"; }), RulesOutcome::decoded},
        {"capital letter", with([](Fields& f) { f.proxy = R"(["Example.com"])"; }), RulesOutcome::format},
        {"leading dot", with([](Fields& f) { f.direct = R"([".example.com"])"; }), RulesOutcome::format},
        {"trailing dot", with([](Fields& f) { f.proxy = R"(["example.com."])"; }), RulesOutcome::format},
        {"wildcard", with([](Fields& f) { f.proxy = R"(["*.example.com"])"; }), RulesOutcome::format},
        {"single label", with([](Fields& f) { f.direct = R"(["localhost"])"; }), RulesOutcome::format},
        {"white space", with([](Fields& f) { f.proxy = R"([" example.com"])"; }), RulesOutcome::format},
        {"all-digit last label", with([](Fields& f) { f.proxy = R"(["192.168.1.1"])"; }), RulesOutcome::format},
        {"one bad entry among good ones", with([](Fields& f) { f.proxy = R"(["a.example", "b_c.example"])"; }),
         RulesOutcome::format},
        {"range without prefix", with([](Fields& f) { f.cidr = R"(["10.0.0.0"])"; }), RulesOutcome::format},
        {"IPv4 prefix 33", with([](Fields& f) { f.cidr = R"(["10.0.0.0/33"])"; }), RulesOutcome::format},
        {"IPv6 prefix 129", with([](Fields& f) { f.cidr = R"(["::/129"])"; }), RulesOutcome::format},
        {"two slashes", with([](Fields& f) { f.cidr = R"(["10.0.0.0/8/8"])"; }), RulesOutcome::format},
        {"IPv6 prefix 128", with([](Fields& f) { f.cidr = R"(["::/128"])"; }), RulesOutcome::decoded},
        {"entry that is a number", with([](Fields& f) { f.cidr = "[1]"; }), RulesOutcome::readerError},
        {"extra key", with([](Fields& f) { f.extra = R"(, "comment": {"x": [1]})"; }), RulesOutcome::decoded},
        {"comment", "// rules\n" + Fields{}.text(), RulesOutcome::readerError},
        {"trailing comma", with([](Fields& f) { f.extra = ","; }), RulesOutcome::readerError},
        {"missing key", R"({"version": 1, "revision": "r"})", RulesOutcome::readerError},
    };
    // The case name is printed on failure because the texts differ too little to find the row by
    // its outcome.
    for (const auto& c : cases) EXPECT_EQ(rulesOutcome(c.text), c.expected) << c.name;
}

TEST(RoutingRules, ListsHoldAtMostOneHundredThousandEntries) {
    // All entries are equal, so the limit applies to the list as written, with duplicates counted.
    const auto withProxy = [](std::size_t count) {
        Fields fields;
        fields.proxy = list(count, "a.example");
        return fields.text();
    };
    EXPECT_EQ(rulesOutcome(withProxy(100'000)), RulesOutcome::decoded);
    // A text over maxBytes would end as format too. The list must stay below that size for this to
    // test the count; it is only twelve bytes longer than the accepted one above.
    EXPECT_EQ(rulesOutcome(withProxy(100'001)), RulesOutcome::format);
    Fields cidr;
    // The same limit holds for address ranges, whose entries are checked by a different rule.
    cidr.cidr = list(100'001, "10.0.0.0/8");
    EXPECT_EQ(rulesOutcome(cidr.text()), RulesOutcome::format);
}

TEST(RoutingRules, SizeLimitIsCheckedBeforeParsing) {
    const std::string base = Fields{}.text();
    std::string exact = base;
    // Spaces just after the opening brace are JSON white space, so the text reaches exactly the
    // limit and stays valid.
    exact.insert(1, RoutingRules::maxBytes - base.size(), ' ');
    EXPECT_EQ(rulesOutcome(exact), RulesOutcome::decoded);
    // One more space would not trouble the reader, so this refusal can only come from the size.
    EXPECT_EQ(rulesOutcome(exact + " "), RulesOutcome::format);
    // Unclosed brackets would be a reader error if they were parsed. Ending as format shows that
    // the size is checked first.
    EXPECT_EQ(rulesOutcome(std::string(RoutingRules::maxBytes + 1, '[')), RulesOutcome::format);
}

}  // namespace
}  // namespace velora

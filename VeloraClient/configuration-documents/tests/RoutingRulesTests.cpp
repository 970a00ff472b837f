#include "VeloraClient/configuration-documents/RoutingRules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/JsonError.h"

namespace velora {
namespace {

struct Fields {
    std::string version = "1";
    std::string revision = "\"r1\"";
    std::string updatedAt = "\"2024-05-01T08:30:00Z\"";
    std::string interval = "6";
    std::string proxy = R"(["example.com", "a-b.example.org"])";
    std::string direct = R"(["example.cn"])";
    std::string cidr = R"(["10.0.0.0/8", "2001:db8::/32"])";
    std::string extra;

    std::string text() const {
        return "{\"version\": " + version + ", \"revision\": " + revision + ", \"updated_at\": " + updatedAt +
               ", \"update_interval_hours\": " + interval + ", \"proxy_domain_suffix\": " + proxy +
               ", \"direct_domain_suffix\": " + direct + ", \"direct_ip_cidr\": " + cidr + extra + "}";
    }
};

enum class Outcome { decoded, format, readerError };

Outcome outcome(const std::string& text) {
    try {
        RoutingRules::decode(toBytes(text));
        return Outcome::decoded;
    } catch (const RoutingRules::Invalid&) {
        return Outcome::format;
    } catch (const JsonError&) {
        return Outcome::readerError;
    }
}

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

std::string list(std::size_t count, const std::string& entry) {
    std::string text = "[";
    text.reserve(count * (entry.size() + 3) + 2);
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + entry + "\"";
    return text + "]";
}

TEST(RoutingRules, DecodesEveryFieldAsWritten) {
    const auto rules = RoutingRules::decode(toBytes(Fields{}.text()));
    EXPECT_EQ(rules, RoutingRules(1, "r1", "2024-05-01T08:30:00Z", 6, {"example.com", "a-b.example.org"},
                                  {"example.cn"}, {"10.0.0.0/8", "2001:db8::/32"}));
}

TEST(RoutingRules, EveryRuleAndReaderErrorEndsTheDocument) {
    const auto with = [](auto change) {
        Fields fields;
        change(fields);
        return fields.text();
    };
    const struct {
        const char* name;
        std::string text;
        Outcome expected;
    } cases[] = {
        {"version 2", with([](Fields& f) { f.version = "2"; }), Outcome::format},
        {"version as a string", with([](Fields& f) { f.version = "\"1\""; }), Outcome::readerError},
        {"version 1.0", with([](Fields& f) { f.version = "1.0"; }), Outcome::decoded},
        {"version 1.5", with([](Fields& f) { f.version = "1.5"; }), Outcome::readerError},
        {"revision of 128 bytes", with([](Fields& f) { f.revision = inQuotes(std::string(128, 'r')); }),
         Outcome::decoded},
        {"revision of 129 bytes", with([](Fields& f) { f.revision = inQuotes(std::string(129, 'r')); }),
         Outcome::format},
        {"revision of 43 three-byte characters", with([](Fields& f) {
             std::string text;
             for (int i = 0; i < 43; ++i) text += "\xE8\xA7\x84";
             f.revision = inQuotes(text);
         }),
         Outcome::format},
        {"empty revision", with([](Fields& f) { f.revision = "\"\""; }), Outcome::format},
        {"offset time", with([](Fields& f) { f.updatedAt = "\"2024-05-01T08:30:00+08:00\""; }), Outcome::decoded},
        {"fractional seconds", with([](Fields& f) { f.updatedAt = "\"2024-05-01T08:30:00.5Z\""; }), Outcome::format},
        {"no time zone", with([](Fields& f) { f.updatedAt = "\"2024-05-01T08:30:00\""; }), Outcome::format},
        {"date alone", with([](Fields& f) { f.updatedAt = "\"2024-05-01\""; }), Outcome::format},
        {"offset without colon", with([](Fields& f) { f.updatedAt = "\"2024-05-01T08:30:00+0800\""; }),
         Outcome::format},
        {"30 February", with([](Fields& f) { f.updatedAt = "\"2024-02-30T00:00:00Z\""; }), Outcome::format},
        {"29 February of a leap year", with([](Fields& f) { f.updatedAt = "\"2024-02-29T00:00:00Z\""; }),
         Outcome::decoded},
        {"hour 24", with([](Fields& f) { f.updatedAt = "\"2024-05-01T24:00:00Z\""; }), Outcome::format},
        {"interval 0", with([](Fields& f) { f.interval = "0"; }), Outcome::format},
        {"interval 1", with([](Fields& f) { f.interval = "1"; }), Outcome::decoded},
        {"interval 168", with([](Fields& f) { f.interval = "168"; }), Outcome::decoded},
        {"interval 169", with([](Fields& f) { f.interval = "169"; }), Outcome::format},
        {"empty lists", with([](Fields& f) { f.proxy = f.direct = f.cidr = "[]"; }), Outcome::decoded},
        {"duplicates", with([](Fields& f) { f.proxy = R"(["a.example", "a.example"])"; }), Outcome::decoded},
        {"capital letter", with([](Fields& f) { f.proxy = R"(["Example.com"])"; }), Outcome::format},
        {"leading dot", with([](Fields& f) { f.direct = R"([".example.com"])"; }), Outcome::format},
        {"trailing dot", with([](Fields& f) { f.proxy = R"(["example.com."])"; }), Outcome::format},
        {"wildcard", with([](Fields& f) { f.proxy = R"(["*.example.com"])"; }), Outcome::format},
        {"single label", with([](Fields& f) { f.direct = R"(["localhost"])"; }), Outcome::format},
        {"white space", with([](Fields& f) { f.proxy = R"([" example.com"])"; }), Outcome::format},
        {"all-digit last label", with([](Fields& f) { f.proxy = R"(["192.168.1.1"])"; }), Outcome::format},
        {"one bad entry among good ones", with([](Fields& f) { f.proxy = R"(["a.example", "b_c.example"])"; }),
         Outcome::format},
        {"range without prefix", with([](Fields& f) { f.cidr = R"(["10.0.0.0"])"; }), Outcome::format},
        {"IPv4 prefix 33", with([](Fields& f) { f.cidr = R"(["10.0.0.0/33"])"; }), Outcome::format},
        {"IPv6 prefix 129", with([](Fields& f) { f.cidr = R"(["::/129"])"; }), Outcome::format},
        {"two slashes", with([](Fields& f) { f.cidr = R"(["10.0.0.0/8/8"])"; }), Outcome::format},
        {"IPv6 prefix 128", with([](Fields& f) { f.cidr = R"(["::/128"])"; }), Outcome::decoded},
        {"entry that is a number", with([](Fields& f) { f.cidr = "[1]"; }), Outcome::readerError},
        {"extra key", with([](Fields& f) { f.extra = R"(, "comment": {"x": [1]})"; }), Outcome::decoded},
        {"comment", "// rules\n" + Fields{}.text(), Outcome::readerError},
        {"trailing comma", with([](Fields& f) { f.extra = ","; }), Outcome::readerError},
        {"missing key", R"({"version": 1, "revision": "r"})", Outcome::readerError},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

TEST(RoutingRules, ListsHoldAtMostOneHundredThousandEntries) {
    const auto withProxy = [](std::size_t count) {
        Fields fields;
        fields.proxy = list(count, "a.example");
        return fields.text();
    };
    EXPECT_EQ(outcome(withProxy(100'000)), Outcome::decoded);
    EXPECT_EQ(outcome(withProxy(100'001)), Outcome::format);
    Fields cidr;
    cidr.cidr = list(100'001, "10.0.0.0/8");
    EXPECT_EQ(outcome(cidr.text()), Outcome::format);
}

TEST(RoutingRules, SizeLimitIsCheckedBeforeParsing) {
    const std::string base = Fields{}.text();
    std::string exact = base;
    exact.insert(1, RoutingRules::maxBytes - base.size(), ' ');
    EXPECT_EQ(outcome(exact), Outcome::decoded);
    EXPECT_EQ(outcome(exact + " "), Outcome::format);
    EXPECT_EQ(outcome(std::string(RoutingRules::maxBytes + 1, '[')), Outcome::format);
}

}  // namespace
}  // namespace velora

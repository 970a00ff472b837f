/*
 * Checks how free text becomes a list of proxy domains, and how a stored list is read back. Each
 * parse is reduced to one comparable value, either the domains or the line that failed, so that
 * good and bad input can share a table. The remaining cases pin the limits on text size and domain
 * count and the order in which those checks apply. The stored form is tested against a preferences
 * file in a temporary folder, where one unusable entry empties the whole list.
 */
#include "VeloraClient/configuration-documents/CustomProxyDomains.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/defaults/UserDefaults.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using Domains = std::vector<std::string>;

// The parsed list, or the failing line number.
struct Result {
    // Empty when parsing failed. An empty list is a different value and means success without
    // domains.
    std::optional<Domains> domains;
    // Stays -1 on success, because 0 is already a real error position, used when the text as a
    // whole is too large.
    std::int64_t line = -1;
    friend bool operator==(const Result&, const Result&) = default;
};

// Only Invalid is turned into a value. Another exception type would leave this function and fail
// the test.
Result run(const std::string& text) {
    try {
        return {CustomProxyDomains::parse(text), -1};
    } catch (const CustomProxyDomains::Invalid& error) {
        return {std::nullopt, error.line()};
    }
}

Result ok(Domains domains) {
    return {std::move(domains), -1};
}
Result failsAt(std::int64_t line) {
    return {std::nullopt, line};
}

// Builds labels of an exact length for the boundary cases. Three labels of 63, one of 61 and three
// dots make 189 + 61 + 3 = 253 bytes, the longest accepted name.
std::string label(std::size_t length) {
    return std::string(length, 'a');
}

TEST(CustomProxyDomains, ParsesLineByLine) {
    const struct {
        const char* name;
        std::string text;
        Result expected;
    } cases[] = {
        {"empty text", "", ok({})},
        {"blank lines only", " \n\t\n\xE3\x80\x80\r\n", ok({})},
        {"trimmed and lowered", "  Example.COM\t\nsub.example.org", ok({"example.com", "sub.example.org"})},
        {"repeat in another case kept once at its first place", "b.example\nA.example\nB.EXAMPLE",
         ok({"b.example", "a.example"})},
        {"Kelvin sign lowers to k", "\xE2\x84\xAA.com", ok({"k.com"})},
        {"dotted capital I lowers to i and a combining dot", "\xC4\xB0x.com", failsAt(1)},
        {"253 bytes", label(63) + "." + label(63) + "." + label(63) + "." + label(61),
         ok({label(63) + "." + label(63) + "." + label(63) + "." + label(61)})},
        {"254 bytes", label(63) + "." + label(63) + "." + label(63) + "." + label(62), failsAt(1)},
        {"63-byte label", label(63) + ".com", ok({label(63) + ".com"})},
        {"64-byte label", label(64) + ".com", failsAt(1)},
        {"no dot", "example", failsAt(1)},
        {"leading dot", ".example.com", failsAt(1)},
        {"trailing dot", "example.com.", failsAt(1)},
        {"doubled dot", "example..com", failsAt(1)},
        {"label starting with a hyphen", "-a.example", failsAt(1)},
        {"label ending with a hyphen", "a-.example", failsAt(1)},
        {"punycode hyphens", "xn--fiqs8s.example", ok({"xn--fiqs8s.example"})},
        {"wildcard", "*.example.com", failsAt(1)},
        {"scheme", "https://example.com", failsAt(1)},
        {"path", "example.com/path", failsAt(1)},
        {"port", "example.com:443", failsAt(1)},
        {"underscore", "a_b.example", failsAt(1)},
        {"non-ASCII letter",
         "b\xC3\xBC"
         "cher.example",
         failsAt(1)},
        {"all-digit last label", "192.168.0.1", failsAt(1)},
        {"digits elsewhere and a mixed last label", "1.2.3.a4", ok({"1.2.3.a4"})},
        {"first bad line wins", "good.example\n\nbad\nworse", failsAt(3)},
        {"CR LF counts an empty piece", "a.example\r\nbad", failsAt(3)},
        {"every newline character ends a line",
         "a.example\x0B"
         "b.example\x0C"
         "c.example\xC2\x85"
         "d.example\xE2\x80\xA8"
         "e.example\xE2\x80\xA9"
         "bad",
         failsAt(6)},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.text), c.expected) << c.name;
}

TEST(CustomProxyDomains, TextSizeIsLimitedBeforeAnyLineIsRead) {
    std::string text;
    int index = 0;
    // A line is at most 20 bytes, as an int index has no more than 10 digits. Stopping 40 bytes
    // early therefore never overshoots the limit, and the subtraction below cannot wrap around.
    while (text.size() < CustomProxyDomains::maximumTextBytes - 40)
        text += "d" + std::to_string(index++) + ".example\n";
    text += std::string(CustomProxyDomains::maximumTextBytes - text.size(), ' ');
    ASSERT_EQ(text.size(), CustomProxyDomains::maximumTextBytes);
    // Far more than 1,000 valid lines: the size passes and the 1,001st domain is refused.
    EXPECT_EQ(run(text), failsAt(1001));
    EXPECT_EQ(run(text + " "), failsAt(0));
    // "a.example" has 9 bytes, so this text is exactly at the limit and its padding is trimmed
    // away.
    EXPECT_EQ(run(std::string(CustomProxyDomains::maximumTextBytes - 9, ' ') + "a.example"), ok({"a.example"}));
}

TEST(CustomProxyDomains, AtMostOneThousandDomains) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "d" + std::to_string(i) + ".example\n";
    // Blank lines after the thousandth domain are harmless, because the limit counts domains and
    // not lines.
    const Result full = run(text + "\n \n");
    ASSERT_TRUE(full.domains);
    EXPECT_EQ(full.domains->size(), 1000u);
    EXPECT_EQ(run(text + "\nnew.example"), failsAt(1002));
    // D0.example only repeats d0.example, yet it is refused: once the list is full, a repeat is
    // not let through either.
    EXPECT_EQ(run(text + "D0.example"), failsAt(1001));
}

TEST(CustomProxyDomains, ErrorTextNamesTheLine) {
    const auto description = CustomProxyDomains::Invalid(3).errorDescription();
    ASSERT_TRUE(description);
    EXPECT_NE(description->find('3'), std::string::npos);
    EXPECT_EQ(CustomProxyDomains::Invalid(0).errorCode(), 0);
}

TEST(CustomProxyDomains, SavedListIsDroppedWholeWhenAnyEntryIsBad) {
    testing::TempRoot root;
    UserDefaults defaults(root.path() / "defaults.plist");
    EXPECT_EQ(CustomProxyDomains::saved(defaults), Domains{});
    // Stored entries go through the same lowering and removal of repeats as typed text, so three
    // entries become two.
    defaults.set(CustomProxyDomains::key, plist::PlistArray{"a.example", "B.example", "a.example"});
    EXPECT_EQ(CustomProxyDomains::saved(defaults), (Domains{"a.example", "b.example"}));
    defaults.set(CustomProxyDomains::key, plist::PlistArray{"a.example", "bad", "c.example"});
    EXPECT_EQ(CustomProxyDomains::saved(defaults), Domains{});
    // A number among the strings spoils the list just as a bad name does.
    defaults.set(CustomProxyDomains::key, plist::PlistArray{"a.example", 7});
    EXPECT_EQ(CustomProxyDomains::saved(defaults), Domains{});
    // A plain string is not treated as a list of one, even though it is a valid domain.
    defaults.set(CustomProxyDomains::key, "a.example");
    EXPECT_EQ(CustomProxyDomains::saved(defaults), Domains{});
}

}  // namespace
}  // namespace velora

/*
 * Runs parse over one URL with all components, a table of exact results and a list of texts it
 * must refuse, then checks how appendingPath joins. Streaming the input text into the table checks
 * names the failing entry.
 */
#include "platform/url/Url.h"

#include <gtest/gtest.h>

namespace velora::url {
namespace {

using std::nullopt;

TEST(Url, SplitsEveryComponentAsWritten) {
    // Delimiters recur inside components here: the second ":" stays in the password, and "/?"
    // stays in both the query and the fragment. "%65" is not decoded to "e", and the scheme keeps
    // its capitals.
    const auto parts = parse("HTTPS://us%65r:pa:ss@[fd00::53]:8443/a%20b/c;d?x=1&y=/?#frag/?");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "HTTPS");
    EXPECT_EQ(parts->user, "us%65r");
    EXPECT_EQ(parts->password, "pa:ss");
    EXPECT_EQ(parts->host, "[fd00::53]");
    EXPECT_EQ(parts->port, 8443);
    EXPECT_EQ(parts->path, "/a%20b/c;d");
    EXPECT_EQ(parts->query, "x=1&y=/?");
    EXPECT_EQ(parts->fragment, "frag/?");
}

TEST(Url, KeepsAbsentAndEmptyPartsApart) {
    struct Case {
        const char* text;
        UrlParts expected;
    };
    // The values follow the field order of UrlParts: scheme, user, password, host, port, path,
    // query, fragment. nullopt means absent and "" present but empty; the path is a plain string,
    // so there "" is its only empty form.
    const Case cases[] = {
        {"https://h", {"https", nullopt, nullopt, "h", nullopt, "", nullopt, nullopt}},
        {"https://h/", {"https", nullopt, nullopt, "h", nullopt, "/", nullopt, nullopt}},
        {"https://h?", {"https", nullopt, nullopt, "h", nullopt, "", "", nullopt}},
        {"https://h/#", {"https", nullopt, nullopt, "h", nullopt, "/", nullopt, ""}},
        {"https://@h", {"https", "", nullopt, "h", nullopt, "", nullopt, nullopt}},
        {"https://:@h", {"https", "", "", "h", nullopt, "", nullopt, nullopt}},
        {"https://h:", {"https", nullopt, nullopt, "h", nullopt, "", nullopt, nullopt}},
        {"https:///p", {"https", nullopt, nullopt, "", nullopt, "/p", nullopt, nullopt}},
        {"https:p", {"https", nullopt, nullopt, nullopt, nullopt, "p", nullopt, nullopt}},
        {"/dns-query", {nullopt, nullopt, nullopt, nullopt, nullopt, "/dns-query", nullopt, nullopt}},
        {"https://1.2.3.4:0/", {"https", nullopt, nullopt, "1.2.3.4", 0, "/", nullopt, nullopt}},
        {"https://h:65536", {"https", nullopt, nullopt, "h", 65536, "", nullopt, nullopt}},
    };
    for (const auto& c : cases) {
        const auto parts = parse(c.text);
        // Must be an ASSERT: it leaves the test before the next line dereferences an empty
        // optional.
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(*parts, c.expected) << c.text;
    }
}

TEST(Url, RefusesTextOutsideTheSyntax) {
    // Each entry fails at a different point: the long port overflows std::int64_t, "[fd00::53]x"
    // has something other than ":" after the bracket, and "[]" has nothing inside.
    for (const char* text : {
             "https://h/a b",  // space
             "https://h/%2",   // short escape
             "https://h/%zz",  // not hex
             "https://h:8a/",  // port not numeric
             "https://h:+1/",  // sign in port
             "https://h:99999999999999999999999/",
             "https://[fd00::53/",  // unclosed literal
             "https://[fd00::53]x/",
             "https://[]/",
             "https://h^/",
             "1https://h/",  // scheme must start with a letter
             "1.2.3.4:443",  // a colon in the first segment of a relative reference
             "ht tp://h/",
             "https://h/\xC3\xA4",  // raw non-ASCII
             "https://h/\x01",
         }) {
        EXPECT_EQ(parse(text), nullopt) << text;
    }
}

TEST(Url, AppendsPathsWithOneSlash) {
    // The three cases put the slash on neither side, on the base and on the component.
    EXPECT_EQ(appendingPath("https://h", "api/v2/logs"), "https://h/api/v2/logs");
    EXPECT_EQ(appendingPath("https://h/", "api/v2/logs"), "https://h/api/v2/logs");
    EXPECT_EQ(appendingPath("https://h/base", "/api"), "https://h/base/api");
}

}  // namespace
}  // namespace velora::url

/*
 * Tests the page built around an announcement's body, its plain-text form and the choice of links
 * that may leave. Tables of small cases fix the intended results one by one. The random test then
 * compares both passes with slow reference versions that apply the regular expressions directly,
 * and the last test bounds the CPU time on large bodies full of unclosed tags. A change of the
 * markup rules therefore has to be made in the reference functions as well as in the tables.
 */
#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "VeloraClient/notices/AnnouncementHTML.h"

namespace velora {
namespace {

const std::string pageEnd = "</body></html>";

// The part between the fixed head and the closing tags, after checking that both are there, so the
// cases need to state only the body.
std::string bodyOf(const std::string& page) {
    EXPECT_TRUE(page.starts_with(AnnouncementHTML::head) && page.ends_with(pageEnd));
    return page.substr(AnnouncementHTML::head.size(), page.size() - AnnouncementHTML::head.size() - pageEnd.size());
}

TEST(AnnouncementDocument, HeadIsThePinnedPolicyAndStyleSheet) {
    // The exact length makes any edit of the head fail here until the number is changed on
    // purpose.
    EXPECT_EQ(AnnouncementHTML::head.size(), 834u);
    EXPECT_TRUE(AnnouncementHTML::head.starts_with("<!doctype html><html><head><meta charset=\"utf-8\">\n<meta "));
    EXPECT_NE(AnnouncementHTML::head.find("content=\"default-src 'none'; script-src 'none'; img-src https: data:; "
                                          "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                                          "frame-src 'none'; object-src 'none'\">\n"),
              std::string_view::npos);
    EXPECT_TRUE(AnnouncementHTML::head.ends_with("</style>\n</head><body>"));
    const std::string body = "<p>Hello &amp; <b>world</b></p>";
    // A body without images comes through byte for byte, entities included.
    EXPECT_EQ(AnnouncementHTML::document(body), std::string(AnnouncementHTML::head) + body + pageEnd);
}

// The marker goes right after the tag's name and the rest of the tag stays as written, though
// "<IMG" comes out as "<img". Either kind of quote may close the value, and "data-alt" counts as
// "alt" because a word boundary precedes it, while "xalt" does not. "123" and "#" have the Unicode
// emoji property but are ASCII, so they do not count; a space or letter beside the emoji also
// rules the image out. A value or tag that is never closed stays unchanged.
TEST(AnnouncementDocument, MarksImagesWhoseAlternativeTextIsEmojiOnly) {
    struct Case {
        std::string tag;
        std::string expected;
    } cases[] = {
        {R"(<img alt="😀" src="x">)", R"(<img data-tesmora-inline-icon alt="😀" src="x">)"},
        {"<img alt=\"\u2764\uFE0F\">", "<img data-tesmora-inline-icon alt=\"\u2764\uFE0F\">"},
        {"<img src=x alt='👨\u200D👩\u200D👧'>", "<img data-tesmora-inline-icon src=x alt='👨\u200D👩\u200D👧'>"},
        {R"(<img alt="©">)", R"(<img data-tesmora-inline-icon alt="©">)"},
        {R"(<IMG ALT="😀" src=x>)", R"(<img data-tesmora-inline-icon ALT="😀" src=x>)"},
        {"<img\nalt = '😀\">", "<img data-tesmora-inline-icon\nalt = '😀\">"},
        {R"(<img alt="">)", R"(<img alt="">)"},
        {R"(<img alt="123">)", R"(<img alt="123">)"},
        {R"(<img alt="#">)", R"(<img alt="#">)"},
        {R"(<img alt="😀 ">)", R"(<img alt="😀 ">)"},
        {R"(<img alt="a😀">)", R"(<img alt="a😀">)"},
        {R"(<img src="😀.png">)", R"(<img src="😀.png">)"},
        {R"(<img alt="😀>)", R"(<img alt="😀>)"},
        {R"(<img data-alt="😀">)", R"(<img data-tesmora-inline-icon data-alt="😀">)"},
        {R"(<img xalt="😀">)", R"(<img xalt="😀">)"},
        {R"(<imgx alt="😀">)", R"(<imgx alt="😀">)"},
        {R"(<img alt="😀")", R"(<img alt="😀")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bodyOf(AnnouncementHTML::document(c.tag)), c.expected) << c.tag;
    }
    // Each image is judged on its own, and the text between them is kept.
    EXPECT_EQ(bodyOf(AnnouncementHTML::document(R"(a<img alt="😀">b<img alt="x">c<IMG alt='🎉'>d)")),
              R"(a<img data-tesmora-inline-icon alt="😀">b<img alt="x">c<img data-tesmora-inline-icon alt='🎉'>d)");
}

// A script or style element loses its content only when an end tag of the same name follows;
// otherwise just the tags go, so "<script>x</style>y" gives "xy". Line breaks and the end tags of
// paragraphs, divisions, list items and headings become newlines. "&amp;lt;" must end as "&lt;",
// not "<". Entity names are matched in lower case only, and a "<" with no ">" after it remains
// text.
TEST(AnnouncementPlainText, StripsMarkupAndDecodesTheCommonEntitiesOnce) {
    struct Case {
        std::string body;
        std::string expected;
    } cases[] = {
        {"a<br>b</p>c", "a\nb\nc"},
        {"<script>x</script>y", "y"},
        {"<STYLE type=a>x</style >z", "z"},
        {"<script>a</script><style>b</style>c<script>d</SCRIPT>", "c"},
        {"<script>x", "x"},
        {"<script>x</style>y", "xy"},
        {"<style>a<script>b</script>c</style>d", "d"},
        {"<scripts>x</scripts>y", "xy"},
        {"1<BR />2</H6>3</li>4<br/>5</div >6", "1\n2\n3\n4\n5\n6"},
        {"&amp;lt;", "&lt;"},
        {"&lt;b&gt; &quot;q&quot; &#39;s&#39;&nbsp;", "<b> \"q\" 's' "},
        {"&#60; &copy; &AMP;", "&#60; &copy; &AMP;"},
        {"  <b>1</b> < 2  ", "  1 < 2  "},
        {"a <b unclosed", "a <b unclosed"},
        {"<a href=\"x\">link</a>>", "link>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnnouncementHTML::plainText(c.body), c.expected) << c.body;
    }
}

// The scheme is matched without regard to case. A password alone, with an empty user name, is
// enough to refuse a link, as is an empty host.
TEST(AnnouncementLinks, OnlyHttpAndHttpsWithAHostAndNoCredentialsLeave) {
    struct Case {
        const char* url;
        bool external;
    } cases[] = {
        {"https://h/x", true},        {"HTTP://h/x", true},           {"https://h", true},
        {"http://h:8080/?q#f", true}, {"mailto:a@b", false},          {"/relative", false},
        {"https://u@h/", false},      {"https://:p@h/", false},       {"https:///x", false},
        {"ftp://h/", false},          {"javascript:alert(1)", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AnnouncementHTML::externalLink(c.url), c.external) << c.url;
}

// The passes as the patterns read, with ICU's own search over the whole text: quadratic on
// unclosed tags, and the reference the linear passes must equal.
icu::UnicodeString literalReplaceAll(const icu::UnicodeString& input, const char16_t* pattern,
                                     const char16_t* replacement) {
    // ICU calls do nothing once the status they receive reports a failure, so one status can be
    // passed through the whole chain.
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, error, status));
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    return matcher->replaceAll(replacement, status);
}

std::string literalPlainText(const std::string& body) {
    auto text = icu::UnicodeString::fromUTF8(body);
    // Elements go first, while their tags are still there to match. The back reference demands an
    // end tag of the same name as the start tag.
    text = literalReplaceAll(text, u"(?is)<(script|style)\\b[^>]*>.*?</\\1\\s*>", u"");
    // Must come before the next pass, which would remove these tags without leaving a newline.
    text = literalReplaceAll(text, u"(?i)<br\\s*/?>|</(?:p|div|li|h[1-6])\\s*>", u"\n");
    text = literalReplaceAll(text, u"<[^>]*>", u"");
    std::string result;
    text.toUTF8String(result);
    // "&amp;" comes last, so an "&" it produces cannot form another entity that is then decoded.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
        // The search resumes after the replacement, so "&amp;amp;" becomes "&amp;" and stops
        // there.
        for (std::size_t at = result.find(from); at != std::string::npos; at = result.find(from, at + to.size())) {
            result.replace(at, from.size(), to);
        }
    }
    return result;
}

// The image pass as written: every match, replaced from the last to the first.
std::string literalDocumentBody(const std::string& body) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    const auto input = icu::UnicodeString::fromUTF8(body);
    std::unique_ptr<icu::RegexPattern> image(icu::RegexPattern::compile(u"(?is)<img\\b[^>]*>", 0, error, status));
    std::unique_ptr<icu::RegexPattern> alt(
        icu::RegexPattern::compile(u"(?is)\\balt\\s*=\\s*[\"']([^\"']*)[\"']", 0, error, status));
    std::unique_ptr<icu::RegexMatcher> images(image->matcher(input, status));
    std::vector<std::pair<int, int>> matches;
    while (images->find()) matches.emplace_back(images->start(status), images->end(status));
    icu::UnicodeString output = input;
    // Going backwards keeps the offsets of the earlier matches valid while the output grows.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        const icu::UnicodeString tag(input, it->first, it->second - it->first);
        std::unique_ptr<icu::RegexMatcher> alternative(alt->matcher(tag, status));
        // Only the first alternative text in a tag is looked at.
        if (!alternative->find()) continue;
        const icu::UnicodeString text = alternative->group(1, status);
        bool any = false, all = true;
        // Steps by code point, since most emoji take two UTF-16 units and half of one would have
        // no emoji property.
        for (int i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
            const UChar32 c = text.char32At(i);
            const bool emoji = u_hasBinaryProperty(c, UCHAR_EMOJI);
            // The variation selector U+FE0F and the zero-width joiner U+200D are allowed between
            // emoji, but do not count as emoji themselves.
            all = all && (emoji || c == 0xFE0F || c == 0x200D);
            any = any || (emoji && c > 0x7F);
        }
        // An empty text leaves "all" true but "any" false, so it is not marked.
        if (!any || !all) continue;
        // Skips the four characters of "<img" in whatever case they were written and puts the
        // lower-case name in their place.
        output.replace(it->first, it->second - it->first,
                       icu::UnicodeString(u"<img data-tesmora-inline-icon") + icu::UnicodeString(tag, 4));
    }
    std::string result;
    output.toUTF8String(result);
    return result;
}

TEST(AnnouncementPasses, EqualThePatternsReadLiterallyOnRandomMarkup) {
    // Half tags, lone quotes and mismatched pairs, so that random joins produce unclosed and
    // nested constructs as well as whole ones. The long s in "ſcript" folds to "s" in Unicode,
    // which probes case matching beyond ASCII.
    const std::vector<std::string> fragments = {
        "<img",   "<IMG ",    " alt=",        "alt = ",     "\"",       "'",        "😀",        "\u2764\uFE0F",
        "\u200D", "<script>", "<SCRIPT a=1>", "</script >", "</script", "<style>",  "</STYLE>", "<br/>",
        "<BR >",  "</p>",     "</h3>",        "<",          ">",        "&amp;lt;", "&nbsp;",   "text",
        " ",      "\n",       "<scripts>",    "ſcript",     "x",        "#",        "123",      "<img alt=\"😀\">"};
    // A fixed seed, so a failing body turns up again on the next run with the same standard
    // library.
    std::mt19937 random(20261214);
    // A length of 0 is possible, so the empty body is covered too.
    std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1), length(0, 14);
    for (int round = 0; round < 10'000; ++round) {
        std::string body;
        for (std::size_t i = length(random); i > 0; --i) body += fragments[pick(random)];
        // Stops at the first difference and prints the body that caused it.
        ASSERT_EQ(AnnouncementHTML::plainText(body), literalPlainText(body)) << body;
        ASSERT_EQ(bodyOf(AnnouncementHTML::document(body)), literalDocumentBody(body)) << body;
    }
}

// Whole pieces only, so the result may fall short: "<img " within 262,144 bytes gives 52,428
// pieces, or 262,140 bytes.
std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string text;
    while (text.size() + piece.size() <= bytes) text += piece;
    return text;
}

// The thread's own CPU time, so that a loaded machine cannot fail the bound: a linear pass takes tens of
// milliseconds here, a quadratic one minutes. bench/notices gives the figures.
std::chrono::nanoseconds threadTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(AnnouncementPasses, HostileBodiesOfTheLargestSizeStayFast) {
    constexpr std::size_t size = 262'144;
    // Each body repeats an opening whose end is missing or comes only at the very end, where
    // searching anew from every start would be quadratic. The ">" in front of the "<script" run
    // defeats a shortcut that merely asks whether the text has a ">" anywhere; the size is reduced
    // by one to make room for it.
    const std::vector<std::string> bodies = {repeated("<img ", size),
                                             repeated("<", size),
                                             repeated("<style>", size),
                                             ">" + repeated("<script", size - 1),
                                             repeated("<script>a<style>b", size),
                                             repeated("<img alt='", size) + ">"};
    for (const auto& body : bodies) {
        const auto started = threadTime();
        const std::string page = AnnouncementHTML::document(body);
        const std::string text = AnnouncementHTML::plainText(body);
        EXPECT_LT(threadTime() - started, std::chrono::seconds(5)) << body.substr(0, 16);
        // None of these bodies has an image with an emoji text, so the page may grow by nothing
        // but its fixed frame.
        EXPECT_EQ(page.size(), AnnouncementHTML::head.size() + body.size() + pageEnd.size());
        // A body without any ">" holds no complete tag, so its text must not vanish. One made of
        // "<style>" alone may well become empty.
        EXPECT_FALSE(text.empty() && body.find('>') == std::string::npos);
    }
}

}  // namespace
}  // namespace velora

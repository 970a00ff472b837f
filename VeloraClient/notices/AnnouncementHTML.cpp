/*
 * Turns the HTML body of an announcement into a full page for display or into plain text, and
 * decides which link addresses count as external. Both conversions work on UTF-16 text with ICU
 * patterns compiled once and shared, while each call makes its own matchers. They follow one
 * scheme: find a match, copy the untouched text since the previous one, write the replacement, and
 * append the tail at the end. Searches for tags stop at the last ">" of the input.
 */
#include "VeloraClient/notices/AnnouncementHTML.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/url/Url.h"

namespace velora::AnnouncementHTML {

// The body is inserted after this without escaping, so the policy here is what limits it: no
// scripts, frames, forms or base address, and images only over https or as data. A policy in a
// meta element does not cover content before it, so it has to stay ahead of the body. The selector
// img[data-tesmora-inline-icon] must match the attribute that document() writes.
const std::string_view head =
    R"(<!doctype html><html><head><meta charset="utf-8">)"
    "\n"
    R"(<meta name="viewport" content="width=device-width,initial-scale=1">)"
    "\n"
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'none'; img-src https: data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'">)"
    "\n"
    R"(<style>:root{color-scheme:light dark}body{font:14px -apple-system,BlinkMacSystemFont,sans-serif;margin:16px;line-height:1.6;overflow-wrap:anywhere}img{max-width:100%;height:auto}img[data-tesmora-inline-icon],img.emoji,img.emojione,img.twemoji{display:inline-block!important;width:1em!important;height:1em!important;max-width:1em!important;max-height:1em!important;vertical-align:-0.125em!important;object-fit:contain}a{color:#2684ff}pre{white-space:pre-wrap}table{max-width:100%}</style>)"
    "\n"
    R"(</head><body>)";

namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

std::unique_ptr<RegexPattern> compile(const char16_t* text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    return std::unique_ptr<RegexPattern>(RegexPattern::compile(UnicodeString(text), 0, error, status));
}

// The patterns, compiled once; they are fixed and always compile.
struct Patterns {
    std::unique_ptr<RegexPattern> image = compile(u"(?is)<img\\b[^>]*>");
    // Group 1 is the value between the quotes; an alt without quotes does not match.
    std::unique_ptr<RegexPattern> alternativeText = compile(u"(?is)\\balt\\s*=\\s*[\"']([^\"']*)[\"']");
    std::unique_ptr<RegexPattern> scriptOrStyle = compile(u"(?is)<(script|style)\\b[^>]*>");
    // This pattern and the next take over once the other name is retired. They keep the name in
    // group 1, so the caller reads it the same way from all three.
    std::unique_ptr<RegexPattern> script = compile(u"(?is)<(script)\\b[^>]*>");
    std::unique_ptr<RegexPattern> style = compile(u"(?is)<(style)\\b[^>]*>");
    std::unique_ptr<RegexPattern> scriptEnd = compile(u"(?is)</script\\s*>");
    std::unique_ptr<RegexPattern> styleEnd = compile(u"(?is)</style\\s*>");
    // Only closing tags of blocks break the line: "<p>a</p><p>b</p>" becomes "a", "b", each
    // followed by one newline, once the remaining tags are gone.
    std::unique_ptr<RegexPattern> lineBreak = compile(u"(?i)<br\\s*/?>|</(?:p|div|li|h[1-6])\\s*>");
    std::unique_ptr<RegexPattern> tag = compile(u"<[^>]*>");
};

const Patterns& patterns() {
    // Built on first use, and once even when several threads arrive together. ICU patterns are
    // immutable and can be shared, whereas a matcher holds search state and cannot.
    static const Patterns compiled;
    return compiled;
}

// A matcher over `input` (which must outlive it).
std::unique_ptr<RegexMatcher> matcher(const RegexPattern& pattern, const UnicodeString& input) {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<RegexMatcher>(pattern.matcher(input, status));
}

// Restricts the next find to [start, limit), with the text around it visible to \b.
void restrict(RegexMatcher& matcher, std::int32_t start, std::int32_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    // Setting a region also resets the matcher, so the next find begins at start whatever was
    // matched before.
    matcher.region(start, limit, status);
    matcher.useTransparentBounds(true);
}

// An index in UTF-16 units, like end() below; both are meaningful only after a find that
// succeeded.
std::int32_t start(const RegexMatcher& matcher) {
    UErrorCode status = U_ZERO_ERROR;
    return matcher.start(status);
}

std::int32_t end(const RegexMatcher& matcher) {
    UErrorCode status = U_ZERO_ERROR;
    return matcher.end(status);
}

// Every pattern here ends in ">", so no match ends past the last one: searching only up to it
// bounds each attempt at an unclosed tag by the next ">", and the passes stay linear.
std::int32_t endOfMarkup(const UnicodeString& text) {
    // Without any ">" lastIndexOf gives -1 and this gives 0, which callers take as nothing to
    // search.
    return text.lastIndexOf(u'>') + 1;
}

UnicodeString fromUtf8(std::string_view text) {
    // ICU replaces malformed UTF-8 with U+FFFD, so such input still converts.
    return UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUtf8(const UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Every match of `pattern` before the last ">" replaced by `replacement`.
UnicodeString replaceTags(const UnicodeString& input, const RegexPattern& pattern, const UnicodeString& replacement) {
    UnicodeString output;
    std::int32_t copied = 0;
    if (const std::int32_t limit = endOfMarkup(input); limit > 0) {
        const auto tags = matcher(pattern, input);
        restrict(*tags, 0, limit);
        while (tags->find()) {
            // For "a<b>c" with an empty replacement this appends "a" and sets copied to 4; the
            // final append adds "c".
            output.append(input, copied, start(*tags) - copied).append(replacement);
            copied = end(*tags);
        }
    }
    return output.append(input, copied, input.length() - copied);
}

// Removes every script and style element up to the nearest closing tag of its name. An opening
// without a closing tag after it matches nothing, and neither can any later opening of that name:
// the name is retired, so no closing tag is searched for twice in vain.
UnicodeString removeScriptsAndStyles(const UnicodeString& input) {
    const Patterns& all = patterns();
    const auto either = matcher(*all.scriptOrStyle, input);
    const auto scriptOnly = matcher(*all.script, input);
    const auto styleOnly = matcher(*all.style, input);
    const auto scriptEnd = matcher(*all.scriptEnd, input);
    const auto styleEnd = matcher(*all.styleEnd, input);
    const std::int32_t limit = endOfMarkup(input);
    // True while a closing tag of that name may still lie ahead.
    bool script = true, style = true;
    UnicodeString output;
    std::int32_t copied = 0, position = 0;
    while ((script || style) && position < limit) {
        // With both names active the combined pattern finds whichever comes first. With one
        // retired, its openings must no longer match, or each of them would start another vain
        // search.
        RegexMatcher& opening = script && style ? *either : script ? *scriptOnly : *styleOnly;
        restrict(opening, position, limit);
        if (!opening.find()) break;
        UErrorCode status = U_ZERO_ERROR;
        // Folded because the patterns ignore case, so "<SCRIPT>" is recognised as well.
        const bool isScript = UnicodeString(opening.group(1, status)).foldCase() == u"script";
        RegexMatcher& closing = isScript ? *scriptEnd : *styleEnd;
        restrict(closing, end(opening), limit);
        if (closing.find()) {
            output.append(input, copied, start(opening) - copied);
            // Continues behind the closing tag, so anything that looks like an opening inside the
            // removed element is not considered.
            copied = position = end(closing);
        } else {
            (isScript ? script : style) = false;
            // One step is enough not to find the same opening again. In
            // "<style>a<script>b</script>c" the style has no end, the search resumes at 1, the
            // script at 8 is removed, and "<style>ac" remains.
            position = start(opening) + 1;
        }
    }
    return output.append(input, copied, input.length() - copied);
}

// At least one pictographic scalar beyond ASCII, and nothing but emoji scalars, variation
// selector 16 and zero-width joiners.
bool emojiOnly(const UnicodeString& text) {
    bool pictographic = false;
    // Moves by whole code points, since most emoji take two UTF-16 units.
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 scalar = text.char32At(i);
        const bool emoji = u_hasBinaryProperty(scalar, UCHAR_EMOJI);
        if (!emoji && scalar != 0xFE0F && scalar != 0x200D) return false;
        // ASCII digits, "#" and "*" carry the emoji property too, so an alt of "12" passes the
        // check above but never sets this. An empty text also ends up false.
        pictographic = pictographic || (emoji && scalar > 0x7F);
    }
    return pictographic;
}

bool isInlineIcon(const UnicodeString& tag) {
    const auto alternative = matcher(*patterns().alternativeText, tag);
    if (!alternative->find()) return false;
    UErrorCode status = U_ZERO_ERROR;
    return emojiOnly(alternative->group(1, status));
}

// from must not be empty, or the search would find the same place forever. Replacements are not
// searched again, so each call is a single pass.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string result;
    std::size_t copied = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, copied)) {
        result.append(text, copied, found - copied).append(to);
        copied = found + from.size();
    }
    text = result.append(text, copied);
}

}  // namespace

std::string document(std::string_view body) {
    const UnicodeString input = fromUtf8(body);
    UnicodeString output;
    std::int32_t copied = 0;
    if (const std::int32_t limit = endOfMarkup(input); limit > 0) {
        const auto images = matcher(*patterns().image, input);
        restrict(*images, 0, limit);
        while (images->find()) {
            const UnicodeString tag(input, start(*images), end(*images) - start(*images));
            // Leaves copied where it is, so this image is carried over unchanged with the next
            // piece of text or the tail.
            if (!isInlineIcon(tag)) continue;
            output.append(input, copied, start(*images) - copied).append(u"<img data-tesmora-inline-icon");
            // Whatever case "<img" was written in, only those four characters are replaced.
            output.append(tag, tag.moveIndex32(0, 4), tag.length());
            copied = end(*images);
        }
    }
    output.append(input, copied, input.length() - copied);
    // toUTF8String appends to the string it is given, so the converted body lands right behind the
    // opening markup.
    std::string page(head);
    output.toUTF8String(page);
    return page.append("</body></html>");
}

std::string plainText(std::string_view body) {
    const Patterns& all = patterns();
    // Scripts and styles go first: the tag pass below removes only the tags and would leave their
    // contents as visible text.
    UnicodeString text = removeScriptsAndStyles(fromUtf8(body));
    UErrorCode status = U_ZERO_ERROR;
    // Has to run before the tag pass, which would delete these tags without leaving a newline.
    text = matcher(*all.lineBreak, text)->replaceAll(u"\n", status);
    std::string result = toUtf8(replaceTags(text, *all.tag, UnicodeString()));
    // Entities are decoded after the tags are gone, so a written "&lt;b&gt;" survives as the text
    // "<b>". The result is therefore plain text and must not be inserted into HTML unescaped.
    replaceAll(result, "&nbsp;", " ");
    replaceAll(result, "&lt;", "<");
    replaceAll(result, "&gt;", ">");
    replaceAll(result, "&quot;", "\"");
    replaceAll(result, "&#39;", "'");
    // Last, so that nothing is decoded twice: "&amp;lt;" ends as "&lt;" and not as "<".
    replaceAll(result, "&amp;", "&");
    return result;
}

bool externalLink(std::string_view address) {
    const auto parts = url::parse(address);
    if (!parts || !parts->scheme) return false;
    std::string scheme = *parts->scheme;
    // Schemes ignore case, so "HTTPS" is accepted; only ASCII letters change, independent of the
    // locale.
    for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    if (scheme != "https" && scheme != "http") return false;
    return parts->host && !parts->host->empty() && !parts->user && !parts->password;
}

}  // namespace velora::AnnouncementHTML

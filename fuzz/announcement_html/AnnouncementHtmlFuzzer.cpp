// Feeds arbitrary bytes to the announcement passes as a body, and as a link address. The passes
// must give exactly what the plain regular-expression replacements give (checked on inputs small
// enough for those to be quick), keep valid UTF-8 valid, and stay linear on the rest, which the
// fuzzer's time-out enforces.
#include <unicode/regex.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeloraClient/notices/AnnouncementHTML.h"

namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

constexpr std::size_t referenceLimit = 4096;

std::unique_ptr<RegexPattern> compile(const char16_t* text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<RegexPattern> pattern(RegexPattern::compile(UnicodeString(text), 0, error, status));
    if (U_FAILURE(status)) std::abort();
    return pattern;
}

UnicodeString replaceAll(const UnicodeString& input, const char16_t* pattern, const char16_t* replacement) {
    UErrorCode status = U_ZERO_ERROR;
    const auto compiled = compile(pattern);
    std::unique_ptr<RegexMatcher> matcher(compiled->matcher(input, status));
    UnicodeString result = matcher->replaceAll(UnicodeString(replacement), status);
    if (U_FAILURE(status)) std::abort();
    return result;
}

std::string utf8(const UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

// The plain text as the six replacements after the three patterns give it, each over the whole text.
std::string referencePlainText(const UnicodeString& body) {
    UnicodeString text = replaceAll(body, u"(?is)<(script|style)\\b[^>]*>.*?</\\1\\s*>", u"");
    text = replaceAll(text, u"(?i)<br\\s*/?>|</(?:p|div|li|h[1-6])\\s*>", u"\n");
    text = replaceAll(text, u"<[^>]*>", u"");
    // The entities as patterns without special characters, in the same order.
    for (const auto& [entity, character] :
         {std::pair{u"&nbsp;", u" "}, std::pair{u"&lt;", u"<"}, std::pair{u"&gt;", u">"}, std::pair{u"&quot;", u"\""},
          std::pair{u"&#39;", u"'"}, std::pair{u"&amp;", u"&"}}) {
        text = replaceAll(text, entity, character);
    }
    return utf8(text);
}

// Emoji scalars, variation selector 16 and joiners only, with at least one emoji beyond ASCII.
bool emojiOnly(const UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    static const icu::UnicodeSet allowed(u"[[:Emoji:]\\uFE0F\\u200D]", status);
    static const icu::UnicodeSet pictographic(u"[[:Emoji:]-[\\u0000-\\u007F]]", status);
    if (U_FAILURE(status)) std::abort();
    return allowed.containsAll(text) && pictographic.containsSome(text);
}

// The page body: every image tag found in the whole body, from the last to the first, marked when
// its first alternative text is emoji only.
std::string referenceDocumentBody(const UnicodeString& body) {
    UErrorCode status = U_ZERO_ERROR;
    const auto imagePattern = compile(u"(?is)<img\\b[^>]*>");
    const auto altPattern = compile(u"(?is)\\balt\\s*=\\s*[\"']([^\"']*)[\"']");
    std::unique_ptr<RegexMatcher> images(imagePattern->matcher(body, status));
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
    while (images->find(status)) ranges.emplace_back(images->start(status), images->end(status));
    UnicodeString output = body;
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
        const UnicodeString tag(body, range->first, range->second - range->first);
        std::unique_ptr<RegexMatcher> alt(altPattern->matcher(tag, status));
        if (!alt->find(status) || !emojiOnly(alt->group(1, status))) continue;
        UnicodeString marked(u"<img data-tesmora-inline-icon");
        marked.append(tag, 4, tag.length() - 4);
        output.replace(range->first, range->second - range->first, marked);
    }
    if (U_FAILURE(status)) std::abort();
    return utf8(output);
}

bool validUtf8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), &status);
    return status != U_INVALID_CHAR_FOUND;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace html = velora::AnnouncementHTML;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string page = html::document(body);
    const std::string text = html::plainText(body);
    html::externalLink(body);

    const std::string_view close = "</body></html>";
    if (!page.starts_with(html::head) || !page.ends_with(close)) std::abort();
    if (validUtf8(body) && (!validUtf8(page) || !validUtf8(text))) std::abort();
    if (size > referenceLimit) return 0;

    const UnicodeString input =
        UnicodeString::fromUTF8(icu::StringPiece(body.data(), static_cast<std::int32_t>(body.size())));
    if (text != referencePlainText(input)) std::abort();
    const std::string_view pageBody(page.data() + html::head.size(), page.size() - html::head.size() - close.size());
    if (pageBody != referenceDocumentBody(input)) std::abort();
    return 0;
}

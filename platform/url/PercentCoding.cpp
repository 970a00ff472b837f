/*
 * Converts between UTF-8 text and its percent-encoded form. Encoding walks by code point, so a
 * predicate decides on whole characters, but it escapes byte by byte. Decoding works on bytes and
 * checks the assembled result as UTF-8 at the end.
 */
#include "platform/url/PercentCoding.h"

#include "platform/unicode/CharacterSets.h"

namespace velora::url {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool isUnreservedOrAlphanumeric(char32_t codePoint) {
    if (codePoint == '-' || codePoint == '.' || codePoint == '_' || codePoint == '~') return true;
    return unicode::isLetterMarkOrNumber(codePoint);
}

std::string percentEncode(std::string_view utf8, const std::function<bool(char32_t)>& allowed) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t start = i;
        const std::int32_t c = unicode::nextCodePoint(utf8, i);
        // An invalid sequence never reaches `allowed`; its bytes are escaped, so FF becomes "%FF",
        // which percentDecode then refuses as invalid UTF-8.
        if (c >= 0 && allowed(static_cast<char32_t>(c))) {
            out.append(utf8.substr(start, i - start));
            continue;
        }
        // A refused code point has all its bytes escaped: U+00E9 is C3 A9 and becomes "%C3%A9".
        for (std::size_t b = start; b < i; ++b) {
            const auto byte = static_cast<unsigned char>(utf8[b]);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow the percent sign: "%41" passes, "%4" does not.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter "A".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Validity can be judged only on the joined bytes, because one code point may span several
    // escapes.
    if (!unicode::isValidUtf8(out)) return std::nullopt;
    return out;
}

}  // namespace velora::url

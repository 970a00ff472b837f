/*
 * Provides grapheme, case, regex and trimming operations on top of ICU, along with hand-written
 * UTF-8 and date-time routines. The ICU-based text functions convert UTF-8 to UTF-16, work with
 * UTF-16 offsets there and convert the result back, which is how invalid input turns into U+FFFD.
 * Lossy decoding and newline splitting walk the UTF-8 bytes directly instead, so their offsets are
 * byte offsets. The two kinds of offset must not be mixed.
 */
#include "platform/unicode/Unicode.h"

#include "platform/unicode/CharacterSets.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velora::unicode {
namespace {

icu::UnicodeString fromUtf8(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A character break iterator over `text`; nullptr only when ICU's data is unusable.
std::unique_ptr<icu::BreakIterator> characters(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
    // The iterator refers to `text` instead of owning a copy, so the caller's string must stay
    // alive and unchanged while the iterator is in use.
    it->setText(text);
    return it;
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8, std::size_t stopAfter) {
    const icu::UnicodeString text = fromUtf8(utf8);
    auto it = characters(text);
    // Without an iterator the count falls back to code points, over the whole text and regardless
    // of `stopAfter`.
    if (!it) return static_cast<std::size_t>(text.countChar32());
    std::size_t count = 0;
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        // The result goes at most one past the limit: 100 letters with a limit of 10 give 11,
        // which is enough for a caller to see that the limit is exceeded.
        if (++count > stopAfter) break;
    }
    return count;
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
    const icu::UnicodeString text = fromUtf8(utf8);
    auto it = characters(text);
    if (!it) return toUtf8(text);
    // `end` is the UTF-16 offset of the last boundary reached. For "e" with two combining marks
    // followed by "b", the first step gives 3 and the second 4. A count of 0 leaves it at 0 and
    // yields an empty text.
    int32_t end = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    return toUtf8(text.tempSubString(0, end));
}

std::string graphemeSuffix(std::string_view utf8, std::size_t count) {
    const icu::UnicodeString text = fromUtf8(utf8);
    auto it = characters(text);
    if (!it) return toUtf8(text);
    // Walks backwards from the end of the text, so a count of 0 takes an empty tail, and running
    // out of boundaries leaves `start` at the earliest one.
    int32_t start = it->last();
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t previous = it->previous();
        if (previous == icu::BreakIterator::DONE) break;
        start = previous;
    }
    return toUtf8(text.tempSubString(start));
}

std::string toLowerFull(std::string_view utf8) {
    icu::UnicodeString text = fromUtf8(utf8);
    text.toLower(icu::Locale::getRoot());
    return toUtf8(text);
}

bool isSpaceSeparator(char32_t codePoint) {
    return u_charType(static_cast<UChar32>(codePoint)) == U_SPACE_SEPARATOR;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) {
            // One U+FFFD stands for the whole run of bytes U8_NEXT consumed, not for each byte: a
            // truncated E4 B8 at the end gives a single replacement. The output can outgrow the
            // reserved size, as one bad byte becomes three.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

bool matches(std::string_view pattern, std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(fromUtf8(pattern), 0, where, status));
    // This check has to come before `compiled` is used, because a failed compile leaves no pattern
    // to make a matcher from.
    if (U_FAILURE(status)) return false;
    // The matcher refers to both `text` and `compiled`, so both are locals that outlive it.
    const icu::UnicodeString text = fromUtf8(utf8);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
    if (U_FAILURE(status)) return false;
    const bool found = matcher->find(status);
    // A search can fail while running, for instance when backtracking exhausts ICU's stack; that
    // counts as no match.
    return U_SUCCESS(status) && found;
}

std::string trimmed(std::string_view utf8, const std::function<bool(char32_t)>& strip) {
    const icu::UnicodeString text = fromUtf8(utf8);
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && strip(static_cast<char32_t>(text.char32At(start)))) start = text.moveIndex32(start, 1);
    // Stops at `start`, so a text stripped completely by the forward loop gives an empty result.
    // moveIndex32 steps over a surrogate pair as a unit, so `strip` sees the full code point.
    while (end > start) {
        const int32_t before = text.moveIndex32(end, -1);
        if (!strip(static_cast<char32_t>(text.char32At(before)))) break;
        end = before;
    }
    return toUtf8(text.tempSubStringBetween(start, end));
}

// The first byte carries the length marker and the top bits, and each later byte carries six more
// bits behind 10. U+20AC takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, then 82 and
// AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::vector<std::string_view> splitAtNewlines(std::string_view utf8) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t next = i;
        const std::int32_t c = nextCodePoint(utf8, next);
        if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
            pieces.push_back(utf8.substr(start, i - start));
            start = next;
        }
        i = next;
    }
    // The rest is added even when empty, so the result has one piece more than there are newline
    // characters: "a\n" gives "a" and "".
    pieces.push_back(utf8.substr(start));
    return pieces;
}

bool isInternetDateTime(std::string_view text) {
    // Reads a fixed-width decimal field and returns -1 if it is cut short, holds a non-digit or
    // lies outside the range. Valid values are never negative, so callers need only test the sign.
    const auto number = [&](std::size_t at, std::size_t digits, int minimum, int maximum) {
        if (at + digits > text.size()) return -1;
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value >= minimum && value <= maximum ? value : -1;
    };
    const auto is = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
    const int year = number(0, 4, 0, 9999);
    const int month = number(5, 2, 1, 12);
    // Month must be known to be 1 to 12 before it indexes `days` below.
    if (year < 0 || month < 0 || !is(4, '-') || !is(7, '-') || !is(10, 'T')) return false;
    // 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int lastDay = days[month - 1] + (month == 2 && leap ? 1 : 0);
    // Seconds end at 59, so a leap second written as 60 is rejected.
    if (number(8, 2, 1, lastDay) < 0 || number(11, 2, 0, 23) < 0 || !is(13, ':') || number(14, 2, 0, 59) < 0 ||
        !is(16, ':') || number(17, 2, 0, 59) < 0) {
        return false;
    }
    // The first 19 characters are checked by now. Exact sizes, 20 with "Z" and 25 with an offset,
    // rule out trailing text and fractional seconds.
    if (text.size() == 20 && text[19] == 'Z') return true;
    return text.size() == 25 && (text[19] == '+' || text[19] == '-') && number(20, 2, 0, 23) >= 0 && is(22, ':') &&
           number(23, 2, 0, 59) >= 0;
}

bool isIdentifierStart(char32_t c) {
    if (c == '$' || c == '_') return true;
    constexpr uint32_t letters =
        U_GC_LU_MASK | U_GC_LL_MASK | U_GC_LT_MASK | U_GC_LM_MASK | U_GC_LO_MASK | U_GC_NL_MASK;
    // U_GET_GC_MASK yields a single bit for the code point's category, so one AND tests membership
    // in the whole set.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & letters) != 0;
}

bool isIdentifierPart(char32_t c) {
    if (isIdentifierStart(c) || c == 0x200C || c == 0x200D) return true;
    constexpr uint32_t others = U_GC_MN_MASK | U_GC_MC_MASK | U_GC_ND_MASK | U_GC_PC_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & others) != 0;
}

}  // namespace velora::unicode

/*
 * Classifies code points and uses those tests to trim, strip and split UTF-8 text. Trimming, line
 * splitting and validation share one scanning loop that hands a callback each code point with its
 * byte range; removal runs a loop of its own over nextCodePoint. Invalid sequences travel as
 * negative numbers, which the white space and line break tests reject, so damaged bytes stay in
 * the output as they are.
 */
#include "platform/unicode/CharacterSets.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velora::unicode {
namespace {

// Calls `visit(codePoint, start, end)` for every code point; an invalid sequence arrives as a
// negative code point covering the bytes ICU skipped.
template <typename Visit>
void forEachCodePoint(std::string_view utf8, Visit&& visit) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        if (data[i] < 0x80) {  // ASCII, the common case, without ICU's decoder
            ++i;
            // A callback that returns false ends the scan, so a caller can stop at the first code
            // point that settles its question.
            if (!visit(static_cast<std::int32_t>(data[start]), start, i)) return;
            continue;
        }
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (!visit(static_cast<std::int32_t>(c), start, i)) return;
    }
}

bool whiteSpace(std::int32_t codePoint) {
    if (codePoint < 0) return false;
    // U+0009 to U+000D and the space are all the White_Space there is in ASCII, so this shortcut
    // agrees with the ICU lookup below.
    if (codePoint < 0x80) return codePoint == ' ' || (codePoint >= 0x09 && codePoint <= 0x0D);
    return u_isUWhiteSpace(codePoint) != 0;
}

bool lineBreak(std::int32_t codePoint) {
    return (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 || codePoint == 0x2028 || codePoint == 0x2029;
}

}  // namespace

bool isWhiteSpace(char32_t codePoint) {
    return whiteSpace(static_cast<std::int32_t>(codePoint));
}

bool isLetterMarkOrNumber(char32_t codePoint) {
    return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::int32_t nextCodePoint(std::string_view utf8, std::size_t& index) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(utf8.data());
    auto i = static_cast<std::int32_t>(index);
    UChar32 c;
    U8_NEXT(data, i, static_cast<std::int32_t>(utf8.size()), c);
    index = static_cast<std::size_t>(i);
    return c;
}

bool isValidUtf8(std::string_view bytes) {
    bool valid = true;
    // The lambda returns the value it assigns, so the scan ends at the first invalid sequence with
    // `valid` already false.
    forEachCodePoint(bytes, [&](std::int32_t c, std::int32_t, std::int32_t) { return valid = c >= 0; });
    return valid;
}

std::string trimWhiteSpace(std::string_view utf8) {
    // The text size doubles as "nothing found yet", since no code point can start there. For " a b
    // " `first` becomes 1 and `last` ends at 4, so the inner space survives and the result is "a
    // b".
    std::size_t first = utf8.size();
    std::size_t last = 0;
    forEachCodePoint(utf8, [&](std::int32_t c, std::int32_t start, std::int32_t end) {
        if (!whiteSpace(c)) {
            if (first == utf8.size()) first = static_cast<std::size_t>(start);
            last = static_cast<std::size_t>(end);
        }
        return true;
    });
    if (first == utf8.size()) return {};
    return std::string(utf8.substr(first, last - first));
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return text;
}

std::string removeWhiteSpace(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {  // ASCII without the decoder: Base64 documents are megabytes of it
            if (!whiteSpace(byte)) out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        const std::size_t start = i;
        // An invalid sequence comes back negative, is no white space, and is copied byte for byte.
        if (!whiteSpace(nextCodePoint(utf8, i))) out.append(utf8.substr(start, i - start));
    }
    return out;
}

std::vector<std::string_view> nonEmptyLines(std::string_view utf8) {
    std::vector<std::string_view> lines;
    std::size_t lineStart = 0;
    forEachCodePoint(utf8, [&](std::int32_t c, std::int32_t start, std::int32_t end) {
        if (!lineBreak(c)) return true;
        // CR LF is one break: the piece between them is empty and dropped like any empty piece.
        const auto at = static_cast<std::size_t>(start);
        if (at > lineStart) lines.push_back(utf8.substr(lineStart, at - lineStart));
        lineStart = static_cast<std::size_t>(end);
        return true;
    });
    // Text after the final break has no break to close it and is added here; a text that ends in a
    // break leaves nothing to add.
    if (lineStart < utf8.size()) lines.push_back(utf8.substr(lineStart));
    return lines;
}

}  // namespace velora::unicode

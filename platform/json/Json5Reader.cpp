/*
 * Turns JSON5 text into a JsonValue tree in one recursive pass over the bytes. read() builds a
 * Parser, whose document() skips space, parses one value and accepts nothing but space and
 * comments after it. value() picks the rule from the first character, and object() and array()
 * call back into it with their own depth. The rules share position_, the byte offset of the next
 * unread character, which fail() also puts into the error message. Numbers are checked for syntax
 * here but kept as source text, so converting them is left to JsonNumber.
 */
#include "platform/json/Json5Reader.h"

#include <optional>
#include <string>

#include "platform/json/JsonError.h"
#include "platform/json/JsonReader.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"

namespace velora::Json5Reader {
namespace {

// Ends a `//` comment. string() has its own narrower test, because a raw U+2028 or U+2029 is
// accepted inside a string.
bool isLineTerminator(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case 0x0B:
        case 0x0C:
        case '\r':
        case ' ':
        case 0x00A0:
        case 0x2028:
        case 0x2029:
        case 0xFEFF:
            return true;
        default:
            // The ASCII spaces are all listed above, so the Unicode lookup is spared for the rest
            // of ASCII.
            return c >= 0x80 && unicode::isSpaceSeparator(c);
    }
}

bool isDigit(char32_t c) {
    return c >= '0' && c <= '9';
}

int hexValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// One instance reads one text, since nothing resets position_ for a second document. It borrows
// the text, which must outlive it.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    JsonValue document() {
        skipSpace();
        JsonValue root = value(0);
        skipSpace();
        if (position_ != text_.size()) fail("unexpected text after the document");
        return root;
    }

private:
    // The reported offset is position_ at the time of the call, which is why some callers move it
    // back to the start of a bad token first.
    [[noreturn]] void fail(const std::string& what) const {
        throw JsonError(JsonError::Kind::dataCorrupted, "JSON5: " + what + " at byte " + std::to_string(position_));
    }

    bool atEnd() const { return position_ >= text_.size(); }

    // The code point at the current position without consuming it; nullopt at the end.
    std::optional<char32_t> peek() {
        if (atEnd()) return std::nullopt;
        // An ASCII byte is a whole code point in UTF-8, so it needs no decoding.
        if (const auto byte = static_cast<unsigned char>(text_[position_]); byte < 0x80) {
            pendingLength_ = 1;
            return byte;
        }
        // Decoding moves a copy of the position, so peeking consumes nothing; the distance it
        // moved is kept for advance().
        std::size_t after = position_;
        const std::int32_t c = unicode::nextCodePoint(text_, after);
        if (c < 0) fail("invalid UTF-8");
        pendingLength_ = after - position_;
        return static_cast<char32_t>(c);
    }

    // Consumes the code point that peek() returned.
    void advance() { position_ += pendingLength_; }

    // For places where the end of input is an error; `context` names the unfinished construct in
    // the message.
    char32_t next(const char* context) {
        const auto c = peek();
        if (!c) fail(std::string("input ends inside ") + context);
        advance();
        return *c;
    }

    // Compares a single byte and leaves pendingLength_ alone. That is enough for ASCII, because no
    // byte of a multi-byte UTF-8 sequence is below 0x80.
    bool consume(char ascii) {
        if (!atEnd() && text_[position_] == ascii) {
            ++position_;
            return true;
        }
        return false;
    }

    // Skips any mix of white space and comments, and leaves a '/' that opens no comment for the
    // caller to refuse. Comment text is decoded too, so invalid UTF-8 inside it is an error.
    void skipSpace() {
        for (;;) {
            const auto c = peek();
            if (!c) return;
            if (isWhiteSpace(*c)) {
                advance();
            } else if (*c == '/' && position_ + 1 < text_.size() && text_[position_ + 1] == '/') {
                position_ += 2;
                while (const auto inside = peek()) {
                    // The terminator stays unread here and the outer loop takes it as white space.
                    // The end of input also ends this kind of comment.
                    if (isLineTerminator(*inside)) break;
                    advance();
                }
            } else if (*c == '/' && position_ + 1 < text_.size() && text_[position_ + 1] == '*') {
                position_ += 2;
                for (;;) {
                    const char32_t inside = next("a comment");
                    if (inside == '*' && consume('/')) break;
                }
            } else {
                return;
            }
        }
    }

    // `depth` counts the arrays and objects already open around this value; the root gets 0 and a
    // container passes its own level to its children.
    JsonValue value(std::size_t depth) {
        const auto c = peek();
        if (!c) fail("input ends where a value is expected");
        switch (*c) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"':
            case '\'':
                return JsonValue(string());
            default:
                break;
        }
        // Digits and signs cannot start an identifier, so numbers are split off before the word
        // test. Unsigned Infinity and NaN arrive as words below, the signed forms through
        // number().
        if (isDigit(*c) || *c == '-' || *c == '+' || *c == '.') return JsonValue(number());
        const std::size_t start = position_;
        const std::string word = identifier();
        if (word == "null") return JsonValue();
        if (word == "true") return JsonValue(true);
        if (word == "false") return JsonValue(false);
        if (word == "Infinity" || word == "NaN") return JsonValue(JsonNumber(word));
        // Rewinds so that the error names the start of the unknown word, not its end.
        position_ = start;
        fail("unexpected character");
    }

    // Checks the depth before stepping over the bracket, so the error points at the bracket that
    // went too deep. Exactly maximumDepth levels are still accepted.
    void enter(std::size_t depth) {
        if (depth > JsonReader::maximumDepth) {
            fail("nesting deeper than " + std::to_string(JsonReader::maximumDepth) + " levels");
        }
        ++position_;
    }

    JsonValue object(std::size_t depth) {
        enter(depth);
        JsonValue::Object members;
        skipSpace();
        // The loop test handles both "{}" and a trailing comma: after "{a:1," the next pass sees
        // '}' and stops. A lone comma, as in "{,}", fails in memberName().
        while (!consume('}')) {
            std::string key = memberName();
            skipSpace();
            if (!consume(':')) fail("expected ':' after a member name");
            skipSpace();
            // A repeated name replaces the earlier value, so {a:1,a:2} yields a = 2.
            members.insert_or_assign(std::move(key), value(depth));
            skipSpace();
            if (consume(',')) {
                skipSpace();
            } else if (consume('}')) {
                break;
            } else {
                fail("expected ',' or '}' in an object");
            }
        }
        return JsonValue(std::move(members));
    }

    JsonValue array(std::size_t depth) {
        enter(depth);
        JsonValue::Array elements;
        skipSpace();
        // Works as in object(): "[1,]" has one element, while "[,]" fails because value() finds a
        // comma.
        while (!consume(']')) {
            elements.push_back(value(depth));
            skipSpace();
            if (consume(',')) {
                skipSpace();
            } else if (consume(']')) {
                break;
            } else {
                fail("expected ',' or ']' in an array");
            }
        }
        return JsonValue(std::move(elements));
    }

    std::string memberName() {
        const auto c = peek();
        if (c && (*c == '"' || *c == '\'')) return string();
        if (!c) fail("input ends where a member name is expected");
        return identifier();
    }

    // An ECMAScript identifier name, \u escapes included; it ends before the first character that
    // cannot continue it, and empty text is refused.
    std::string identifier() {
        std::string name;
        while (const auto c = peek()) {
            const std::size_t start = position_;
            char32_t character = *c;
            const bool escaped = character == '\\';
            if (escaped) {
                ++position_;
                if (!consume('u')) fail("expected 'u' after '\\' in a name");
                // Four digits give one 16-bit unit and surrogates are not paired here, unlike in
                // string().
                character = hexUnits(4);
            }
            const bool fits =
                name.empty() ? unicode::isIdentifierStart(character) : unicode::isIdentifierPart(character);
            if (!fits) {
                // Back to the start of the character, which either stays unread for the caller or
                // becomes the reported offset.
                position_ = start;
                if (escaped || name.empty())
                    fail(name.empty() ? "expected a value or a name" : "invalid escape in a name");
                break;
            }
            // An escape has already been consumed digit by digit; a further advance() would skip
            // the character after it.
            if (!escaped) advance();
            unicode::appendUtf8(name, character);
        }
        if (name.empty()) fail("expected a value or a name");
        return name;
    }

    // `count` hexadecimal digits as one value.
    char32_t hexUnits(int count) {
        char32_t value = 0;
        for (int i = 0; i < count; ++i) {
            const int digit = atEnd() ? -1 : hexValue(static_cast<unsigned char>(text_[position_]));
            if (digit < 0) fail("expected a hexadecimal digit");
            ++position_;
            value = value * 16 + static_cast<char32_t>(digit);
        }
        return value;
    }

    // A \u escape after its "\u": one code point, pairing a high surrogate with the low one that
    // must follow it.
    char32_t unicodeEscape() {
        const char32_t unit = hexUnits(4);
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail("lone low surrogate escape");
        if (unit < 0xD800 || unit > 0xDBFF) return unit;
        if (!(consume('\\') && consume('u'))) fail("high surrogate escape without its low surrogate");
        const char32_t low = hexUnits(4);
        if (low < 0xDC00 || low > 0xDFFF) fail("high surrogate escape without its low surrogate");
        // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }

    // Expects position_ on the opening quote, which value() and memberName() have checked. The
    // other kind of quote is ordinary text inside.
    std::string string() {
        const char quote = text_[position_++];
        std::string out;
        for (;;) {
            // Plain ASCII runs are copied without decoding.
            const std::size_t runStart = position_;
            while (position_ < text_.size()) {
                const auto byte = static_cast<unsigned char>(text_[position_]);
                if (byte >= 0x80 || byte == '\\' || byte == '\n' || byte == '\r' ||
                    byte == static_cast<unsigned char>(quote))
                    break;
                ++position_;
            }
            out.append(text_.substr(runStart, position_ - runStart));
            // The run stopped at the closing quote, a backslash, a line break, a non-ASCII
            // character or the end of input; this call reads one code point and settles which.
            const char32_t c = next("a string");
            if (c == static_cast<char32_t>(quote)) return out;
            if (c == '\n' || c == '\r') fail("line break inside a string");
            if (c != '\\') {
                unicode::appendUtf8(out, c);
                continue;
            }
            const char32_t escaped = next("a string");
            switch (escaped) {
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'v':
                    out.push_back('\v');
                    break;
                case '0':
                    // "\0" followed by a digit would look like an octal escape, so it is refused.
                    if (!atEnd() && isDigit(static_cast<unsigned char>(text_[position_]))) fail("digit after \\0");
                    out.push_back('\0');
                    break;
                case 'x':
                    // The two digits are a code point, not a raw byte: \xE9 is stored as the two
                    // UTF-8 bytes of U+00E9.
                    unicode::appendUtf8(out, hexUnits(2));
                    break;
                case 'u':
                    unicode::appendUtf8(out, unicodeEscape());
                    break;
                case '\r':
                    // A backslash before a line break continues the string and adds nothing; CR LF
                    // counts as one break, so the LF goes too.
                    consume('\n');
                    break;
                case '\n':
                case 0x2028:
                case 0x2029:
                    break;
                default:
                    // An unlisted character stands for itself, as in \' or \/, but 1 to 9 have no
                    // such meaning.
                    if (isDigit(escaped)) fail("digit escape");
                    unicode::appendUtf8(out, escaped);
            }
        }
    }

    // Takes the longest run of digits, possibly empty; callers that need at least one check for
    // it.
    std::string digits(bool hex) {
        const std::size_t start = position_;
        while (position_ < text_.size()) {
            const char c = text_[position_];
            if (!(hex ? hexValue(static_cast<unsigned char>(c)) >= 0 : isDigit(static_cast<unsigned char>(c)))) break;
            ++position_;
        }
        return std::string(text_.substr(start, position_ - start));
    }

    // Validates the form and returns the source text with its sign, so no precision is lost at
    // this stage.
    JsonNumber number() {
        const std::size_t start = position_;
        if (!consume('+')) consume('-');
        const auto keyword = [&](std::string_view word) {
            if (text_.substr(position_, word.size()) != word) return false;
            position_ += word.size();
            return true;
        };
        if (keyword("Infinity") || keyword("NaN"))
            return JsonNumber(std::string(text_.substr(start, position_ - start)));
        // Tested before the decimal digits, which would otherwise take the 0 and leave the x as
        // stray text.
        if (text_.substr(position_, 2) == "0x" || text_.substr(position_, 2) == "0X") {
            position_ += 2;
            if (digits(true).empty()) fail("expected hexadecimal digits");
            return JsonNumber(std::string(text_.substr(start, position_ - start)));
        }
        const std::string whole = digits(false);
        if (whole.size() > 1 && whole.front() == '0') fail("leading zero in a number");
        std::string fraction;
        const bool point = consume('.');
        if (point) fraction = digits(false);
        // Either side of the point may be missing, so "5." and ".5" pass, while "." or a bare sign
        // fails.
        if (whole.empty() && fraction.empty()) fail("expected digits in a number");
        if (consume('e') || consume('E')) {
            if (!consume('+')) consume('-');
            if (digits(false).empty()) fail("expected exponent digits");
        }
        return JsonNumber(std::string(text_.substr(start, position_ - start)));
    }

    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t pendingLength_ = 0;
};

}  // namespace

JsonValue read(std::string_view text) {
    return Parser(text).document();
}

}  // namespace velora::Json5Reader

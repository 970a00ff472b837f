#include "platform/unicode/Unicode.h"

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
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return nullptr;
  it->setText(text);
  return it;
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8, std::size_t stopAfter) {
  const icu::UnicodeString text = fromUtf8(utf8);
  auto it = characters(text);
  if (!it) return static_cast<std::size_t>(text.countChar32());
  std::size_t count = 0;
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    if (++count > stopAfter) break;
  }
  return count;
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
  const icu::UnicodeString text = fromUtf8(utf8);
  auto it = characters(text);
  if (!it) return toUtf8(text);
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
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString text = fromUtf8(utf8);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  if (U_FAILURE(status)) return false;
  const bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

std::string trimmed(std::string_view utf8, const std::function<bool(char32_t)>& strip) {
  const icu::UnicodeString text = fromUtf8(utf8);
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && strip(static_cast<char32_t>(text.char32At(start)))) start = text.moveIndex32(start, 1);
  while (end > start) {
    const int32_t before = text.moveIndex32(end, -1);
    if (!strip(static_cast<char32_t>(text.char32At(before)))) break;
    end = before;
  }
  return toUtf8(text.tempSubStringBetween(start, end));
}

}  // namespace velora::unicode

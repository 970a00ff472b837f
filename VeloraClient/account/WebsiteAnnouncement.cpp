/*
 * Decodes an announcement from JSON, writes it back and works out its text and publication time.
 * Decoding refuses oversize or blank texts, so the accessors can rely on a body being there. The
 * date is kept as the raw string and parsed only on request, so a malformed date never makes
 * decoding fail. HTML content takes precedence over markdown wherever a body is needed.
 */
#include "VeloraClient/account/WebsiteAnnouncement.h"

#include <cctype>
#include <limits>
#include <string_view>

#include "VeloraClient/account/AccountJson.h"
#include "platform/unicode/Unicode.h"

namespace velora {

namespace {

// General category Z with the control white space of C0 and NEL.
bool isWhiteSpace(char32_t c) {
    return unicode::isSpaceSeparator(c) || c == 0x2028 || c == 0x2029 || (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

std::string trimmedWhiteSpace(std::string_view text) {
    return unicode::trimmed(text, isWhiteSpace);
}

// A string is taken as it is and an integer becomes its decimal text, so 42 and "42" give the same
// id. Any other value counts as no id, not as an error.
std::optional<std::string> identifier(const JsonValue& object) {
    const JsonValue* found = object.find("id");
    if (!found) return std::nullopt;
    if (const auto* text = found->ifString()) return *text;
    const auto number = AccountJson::integerLiteral(*found);
    return number ? std::optional(std::to_string(*number)) : std::nullopt;
}

// Reads `count` digits at `at`; nothing when one of them is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "yyyy-MM-ddXHH:mm:ss" with a fixed width, as UTC.
std::optional<std::chrono::sys_seconds> fixedDateTime(std::string_view text, char separator) {
    // The length is tested first because the fixed positions are indexed right after it. Text
    // beyond the 19 characters is ignored here; callers check it themselves.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != separator || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // ok() refuses days the calendar lacks, such as 2023-02-29. A leap second written as 60 is
    // refused too.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

std::optional<std::chrono::sys_seconds> internetDateTime(std::string_view text) {
    const auto local = fixedDateTime(text, 'T');
    if (!local) return std::nullopt;
    // The fixed part takes exactly 19 characters, so the rest must be "Z" or an offset like
    // "+02:00"; a fraction or an empty rest gives nothing.
    const std::string_view zone = text.substr(19);
    if (zone == "Z") return local;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const auto hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    const auto offset = std::chrono::hours(*hours) + std::chrono::minutes(*minutes);
    // Local time runs ahead of UTC for a positive offset, so it is subtracted: 12:00:00+02:00
    // becomes 10:00:00 UTC.
    return zone[0] == '+' ? *local - offset : *local + offset;
}

}  // namespace

WebsiteAnnouncement WebsiteAnnouncement::decode(const JsonValue& object) {
    (void)object.object();  // JsonError(typeMismatch) for anything but an object

    WebsiteAnnouncement announcement;
    announcement.id_ = identifier(object);
    announcement.date_ = AccountJson::optionalString(object, "date");
    announcement.content_ = AccountJson::optionalString(object, "content").value_or("");
    announcement.markdown_ = AccountJson::optionalString(object, "markdown");
    if (announcement.content_.size() > maximumTextBytes) throw Invalid(Invalid::format);
    if (announcement.markdown_ && announcement.markdown_->size() > maximumTextBytes) throw Invalid(Invalid::format);
    // Tests the text that would be shown: blank content is fine as long as markdown has something
    // in it.
    if (trimmedWhiteSpace(announcement.body()).empty()) throw Invalid(Invalid::format);
    return announcement;
}

nlohmann::json WebsiteAnnouncement::toJson() const {
    nlohmann::json object = nlohmann::json::object();
    if (id_) object["id"] = *id_;
    if (date_) object["date"] = *date_;
    object["content"] = content_;
    if (markdown_) object["markdown"] = *markdown_;
    return object;
}

bool WebsiteAnnouncement::usesHTML() const {
    return !trimmedWhiteSpace(content_).empty();
}

const std::string& WebsiteAnnouncement::body() const {
    // The function returns a reference, so the empty case needs a string that outlives the call.
    static const std::string empty;
    if (usesHTML()) return content_;
    return markdown_ ? *markdown_ : empty;
}

std::optional<std::chrono::sys_seconds> WebsiteAnnouncement::publicationDate() const {
    if (!date_) return std::nullopt;
    const std::string text = trimmedWhiteSpace(*date_);
    if (text.empty()) return std::nullopt;
    // Only the form with a space is exactly 19 characters long; a text that fails here still goes
    // to the internet form, which demands a zone.
    if (text.size() == 19) {
        if (const auto fixed = fixedDateTime(text, ' ')) return fixed;
    }
    return internetDateTime(text);
}

}  // namespace velora

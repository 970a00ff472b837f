/*
 * Turns the bytes of a published JSON document into a bulletin and answers whether its update
 * suits a given client. Decoding checks the size, reads the JSON strictly, requires schema 1 and
 * holds the update to fixed limits; one bad field rejects the whole document, and the reader's own
 * errors pass through uncaught. The availability check then works on the stored strings and parses
 * them again, since an Update is a plain struct that can also be filled without decoding.
 */
#include "VeloraClient/notices/ClientBulletin.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "VeloraClient/notices/NumericAppVersion.h"
#include "platform/json/JsonReader.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"
#include "platform/url/Url.h"

namespace velora {
namespace {

std::map<std::string, std::string> downloads(const JsonValue& value) {
    std::map<std::string, std::string> result;
    for (const auto& [name, address] : value.object()) result.emplace(name, address.string());
    return result;
}

BulletinText notes(const JsonValue& value) {
    return {.zh = value.at("zh").string(), .en = value.at("en").string()};
}

// The two layouts differ only in the name of the minimum system field, so the caller passes that
// key.
ClientBulletin::Update update(const JsonValue& object, std::string_view minimumKey) {
    return {.version = object.at("version").string(),
            .minimumMacOS = object.at(minimumKey).string(),
            .downloads = downloads(object.at("downloads")),
            .notes = notes(object.at("notes"))};
}

// The offer of either layout: "clients"."macos" when present (disabled means none, whatever the
// older "update" says), else the older "update".
std::optional<ClientBulletin::Update> readUpdate(const JsonValue& document) {
    // A missing or null "clients", or one without "macos", falls through to the older layout.
    if (const JsonValue* clients = document.find("clients"); clients && !clients->isNull()) {
        const JsonValue::Object& platforms = clients->object();
        if (const auto macos = platforms.find("macos"); macos != platforms.end()) {
            macos->second.object();  // null or any other type fails the reading
            // Returns before any other field is read, so a disabled entry may leave out its
            // version, downloads and notes.
            if (!macos->second.at("enabled").boolean()) return std::nullopt;
            return update(macos->second, "minimum_os");
        }
    }
    const JsonValue* older = document.find("update");
    // Having no offer is valid: decode then returns a bulletin with an empty update and skips the
    // limits.
    if (!older || older->isNull()) return std::nullopt;
    return update(*older, "minimum_macos");
}

// The bound passed is 20,001, the smallest count that tells a note that is too long from one of
// exactly 20,000. A note of white space alone is refused.
bool acceptableNote(const std::string& note) {
    return !unicode::trimWhiteSpace(note).empty() &&
           unicode::graphemeCount(note, ClientBulletin::maximumNoteCharacters + 1) <=
               ClientBulletin::maximumNoteCharacters;
}

bool acceptable(const ClientBulletin::Update& update) {
    if (!NumericAppVersion::make(update.version)) return false;
    if (!unicode::matches(R"(\A\d{1,3}\.\d{1,3}(\.\d{1,3})?\z)", update.minimumMacOS)) return false;
    if (update.downloads.empty()) return false;
    // One processor is enough, but a single unknown name or bad address rejects the offer.
    for (const auto& [name, address] : update.downloads) {
        if ((name != "arm64" && name != "x86_64") || !ClientBulletin::httpsURL(address)) return false;
    }
    return acceptableNote(update.notes.zh) && acceptableNote(update.notes.en);
}

// An optional sign and ASCII digits within the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view piece) {
    std::string_view digits = piece;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars reads a leading minus but no plus. The digit check has already refused "+-5",
    // which would otherwise become -5 here.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // With only digits left after the sign, the one possible error is a value out of range.
    if (error != std::errc()) return std::nullopt;
    return value;
}

// The pieces of a dotted system version that read as decimal integers; the others are dropped.
std::vector<std::int64_t> numbers(std::string_view text) {
    std::vector<std::int64_t> result;
    std::size_t start = 0;
    // For "14.5" the first round reads 14 and moves to 3, the second finds no dot, reads 5 and
    // moves to 5, past the size of 4. An empty text or a trailing dot yields an empty piece, which
    // is dropped.
    while (start <= text.size()) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        if (const auto value = decimalInteger(text.substr(start, dot - start))) result.push_back(*value);
        start = dot + 1;
    }
    return result;
}

}  // namespace

const char* ClientBulletin::Invalid::what() const noexcept {
    return value_ == format ? "unacceptable client information" : "unsuccessful client information answer";
}

ClientBulletin ClientBulletin::decode(std::string_view bytes) {
    // Checked before parsing, so an oversized body costs no reading.
    if (bytes.size() > maximumBytes) throw Invalid(Invalid::format);
    const JsonValue document = JsonReader::read(bytes, JsonSyntax::strict, maximumBytes);
    // The update is read before the schema number is judged, so a document of another schema can
    // also end in the reader's error instead of Invalid.
    ClientBulletin bulletin{.schemaVersion = document.at("schema_version").int64(), .update = readUpdate(document)};
    if (bulletin.schemaVersion != 1) throw Invalid(Invalid::format);
    if (bulletin.update && !acceptable(*bulletin.update)) throw Invalid(Invalid::format);
    return bulletin;
}

// The limits use this only as a test, so the stored address stays as published; download applies
// it again and hands out the rebuilt form.
std::optional<std::string> ClientBulletin::httpsURL(std::string_view text) {
    const auto parts = url::parse(text);
    if (!parts || parts->scheme != "https") return std::nullopt;
    if (!parts->host || parts->host->empty()) return std::nullopt;
    if (parts->user || parts->password || parts->fragment) return std::nullopt;
    return url::build(*parts);
}

std::optional<std::string> ClientBulletin::Update::download(std::string_view architecture) const {
    const auto found = downloads.find(std::string(architecture));
    if (found == downloads.end()) return std::nullopt;
    return httpsURL(found->second);
}

bool ClientBulletin::Update::isAvailable(std::string_view currentVersion, std::string_view systemVersion,
                                         std::string_view architecture) const {
    const auto offered = NumericAppVersion::make(version);
    if (!offered) return false;
    const auto current = NumericAppVersion::make(currentVersion);
    // Strictly newer: an equal version is no offer, and neither is one compared with a current
    // version that cannot be read.
    if (!current || !(*current < *offered)) return false;
    return supports(systemVersion, minimumMacOS) && download(architecture).has_value();
}

// The first differing number decides, and a missing one counts as 0: "14.10" meets "14.9" because
// 10 > 9, "14" meets "14.0", and "13.7" fails "14.0" at once.
bool ClientBulletin::Update::supports(std::string_view system, std::string_view minimum) {
    const auto s = numbers(system);
    const auto m = numbers(minimum);
    for (std::size_t i = 0; i < std::max(s.size(), m.size()); ++i) {
        const std::int64_t left = i < s.size() ? s[i] : 0;
        const std::int64_t right = i < m.size() ? m[i] : 0;
        if (left != right) return left > right;
    }
    return true;
}

}  // namespace velora

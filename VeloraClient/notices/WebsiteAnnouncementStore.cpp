/*
 * Holds the current announcement in memory, mirrors it to a cache file, and records in the user
 * defaults how far each source has been read. accept() checks the origin and the date, publishes
 * the value and then persists it; the constructor brings back what an earlier run wrote.
 * isUnread() and markRead() share one defaults entry per source, whose key readKey() derives from
 * the source address. identity() joins that key with the publication time, for callers that need
 * to recognise a repeat.
 */
#include "VeloraClient/notices/WebsiteAnnouncementStore.h"

#include <charconv>
#include <exception>

#include "platform/crypto/Hex.h"
#include "platform/crypto/Sha256.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Files.h"
#include "platform/url/Url.h"

namespace velora {
namespace {

std::optional<double> secondsSince1970(const WebsiteAnnouncementSaved& saved) {
    const auto date = saved.announcement().publicationDate();
    if (!date) return std::nullopt;
    return static_cast<double>(date->time_since_epoch().count());
}

// The shortest text that reads back as the same double, with ".0" on a whole number.
std::string decimal(double value) {
    char buffer[64];
    // The shortest form of a double has at most 24 characters, so the buffer always suffices and
    // the error needs no check.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // 5 is written as "5" and becomes "5.0"; 1700000000 is written as "1.7e+09", the shorter form,
    // and stays as it is.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::optional<WebsiteAnnouncementSaved> load(const std::filesystem::path& url) {
    try {
        constexpr std::size_t limit = WebsiteAnnouncementStore::maximumCacheBytes;
        // The limit bounds both the read and the decoding.
        return WebsiteAnnouncementSaved::decode(toString(files::readAll(url, limit)), limit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

WebsiteAnnouncementStore& WebsiteAnnouncementStore::shared() {
    static auto* const store = new WebsiteAnnouncementStore(Settings{});
    return *store;
}

WebsiteAnnouncementStore::WebsiteAnnouncementStore(Settings settings)
    : url_(settings.url ? *settings.url
                        : files::resolve(settings.systemRoot,
                                         "~/Library/Application Support/Tesmora/website-announcement.json")),
      defaults_(settings.defaults ? *settings.defaults : UserDefaults::standard()),
      record_(std::move(settings.record)) {
    if (!record_) {
        record_ = [](std::string_view event, DiagnosticLog::Fields fields) {
            DiagnosticLog::shared().record(event, std::move(fields));
        };
    }
    // The file's content passes the same origin check as a new announcement. It is published
    // without being written back.
    if (auto saved = load(url_); saved && validOrigin(saved->baseURL())) current_.set(std::move(saved));
}

std::optional<WebsiteAnnouncementSaved> WebsiteAnnouncementStore::accept(const WebsiteAnnouncement& announcement,
                                                                         std::string baseURL, std::string source) {
    if (!validOrigin(baseURL)) return std::nullopt;
    // Dates are compared within one source only: an announcement of another source replaces the
    // held one even when it is older.
    if (const auto& held = current_.get(); held && held->source() == source) {
        if (const auto heldDate = held->announcement().publicationDate()) {
            const auto date = announcement.publicationDate();
            // An equal date is accepted, so a changed text under the same date replaces the held
            // one.
            if (!date || *date < *heldDate) return std::nullopt;
        }
    }
    Saved saved(announcement, std::move(baseURL), std::move(source));
    // Published before the file is written, so observers do not depend on the disk.
    current_.set(saved);
    persist(saved);
    return saved;
}

void WebsiteAnnouncementStore::persist(const Saved& saved) {
    try {
        files::mkdir(url_.parent_path(), 0700, true);
        // Encoded inside the try block, so a failure to encode is logged like a failure to write.
        const Bytes encoded = toBytes(saved.encode());
        // A public announcement: the file keeps the process's default mode inside its owner-only
        // folder.
        files::writeAtomicDefaultMode(url_, encoded);
    } catch (const std::exception& error) {
        record_("websiteAnnouncement.cacheFailed", {{"error", DiagnosticLog::errorCode(error)}});
    }
}

bool WebsiteAnnouncementStore::isUnread(const Saved& saved) const {
    const auto published = secondsSince1970(saved);
    if (!published) return false;
    const std::string key = readKey(saved.source());
    // Decided by the entry's presence, not its value: comparing with a default of 0 would make a
    // date at or before 1970 look read.
    if (!defaults_.object(key)) return true;
    // Strictly later, so an announcement dated exactly at the acknowledged time counts as read.
    return *published > defaults_.real(key).value_or(0);
}

void WebsiteAnnouncementStore::markRead(const Saved& saved) {
    const auto published = secondsSince1970(saved);
    if (!published) return;
    const std::string key = readKey(saved.source());
    // With 200 stored, acknowledging an announcement of 100 leaves 200.
    defaults_.set(key, std::max(defaults_.real(key).value_or(0), *published));
}

std::string WebsiteAnnouncementStore::identity(const Saved& saved) const {
    // Undated announcements all get -1.0, so those of one source share an identity.
    return readKey(saved.source()) + ":" + decimal(secondsSince1970(saved).value_or(-1.0));
}

bool WebsiteAnnouncementStore::validOrigin(std::string_view address) {
    const auto parts = url::parse(address);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http")) return false;
    if (!parts->host || parts->host->empty() || parts->user || parts->password) return false;
    return !parts->query && !parts->fragment && (parts->path.empty() || parts->path == "/");
}

std::string WebsiteAnnouncementStore::readKey(std::string_view source) {
    // The hash gives a key of fixed length, 64 hex digits after the prefix, however long the
    // source is. Deriving it differently would orphan the read times already stored.
    return std::string(readKeyPrefix) + crypto::hexEncodeLower(crypto::sha256(toBytes(source)));
}

}  // namespace velora

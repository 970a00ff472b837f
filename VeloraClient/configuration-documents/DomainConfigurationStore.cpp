/*
 * Keeps the current domain configuration and replaces it from a JSON document fetched over HTTPS.
 * Construction starts from the bootstrap configuration and puts the cached copy over it when that
 * decodes. refresh and updateSource both go through load, which downloads, decodes, writes the
 * cache and then publishes the new value. refreshID_ names the latest load, so when several
 * overlap an older one can neither commit its result nor change the error message. Each stage
 * leaves a diagnostic event.
 */
#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"

#include <chrono>
#include <regex>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "build/BuildSettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Files.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/url/Url.h"

namespace velora {
namespace {

using Case = DomainConfigurationStore::SourceError::Case;

std::filesystem::path defaultCacheURL(const std::filesystem::path& systemRoot) {
    return files::resolve(systemRoot, "~/Library/Application Support/Tesmora/domain-config.json");
}

// The stored cache, decoded; nothing for a missing, unreadable (a link, a FIFO, too long) or
// rejected file.
std::optional<DomainConfiguration> cached(const std::filesystem::path& file) {
    try {
        return DomainConfiguration::decode(files::readAll(file, DomainConfiguration::maximumBytes + 1));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> DomainConfigurationStore::SourceError::errorDescription() const {
    switch (which_) {
        case Case::invalidURL:
            return L10n::text("请输入有效的 HTTPS 配置地址。");
        case Case::busy:
            return L10n::text("请等待当前操作完成后重试。");
        case Case::invalidConfiguration:
            return L10n::text("配置格式不正确：必须包含非空 oU 数组，以及有效的 sU、jU 域名。");
        case Case::downloadFailed:
            return L10n::text("配置下载失败，请检查地址和网络后重试。");
        case Case::cacheFailed:
            return L10n::text("无法保存配置文件，请稍后重试。");
    }
    // Reached for a value outside the enumeration; the switch has no default, so a compiler can
    // warn when a new case is left out.
    return std::nullopt;
}

const std::string& DomainConfigurationStore::remoteURL() {
    static const std::string address = "https://" + std::string(BuildSettings::domainConfigurationHost) + "/s.json";
    return address;
}

const std::shared_ptr<DomainConfigurationStore>& DomainConfigurationStore::shared() {
    // Never destroyed: nothing of the program runs after main returns.
    static const auto* const store = new std::shared_ptr<DomainConfigurationStore>(make());
    return *store;
}

std::shared_ptr<DomainConfigurationStore> DomainConfigurationStore::make() {
    return make(Settings());
}

std::shared_ptr<DomainConfigurationStore> DomainConfigurationStore::make(Settings settings) {
    // load calls shared_from_this, which needs a shared_ptr as owner; a store held in any other
    // way would throw std::bad_weak_ptr there.
    return std::shared_ptr<DomainConfigurationStore>(new DomainConfigurationStore(std::move(settings)));
}

// Each setting left empty gets its production default, so a test can replace the clock, the
// preferences, the recorder, the cache path or the download one by one. The steady clock is used
// because changes to the wall clock must not distort the measured times.
DomainConfigurationStore::DomainConfigurationStore(Settings settings)
    : uptime_(settings.uptime ? std::move(settings.uptime) : std::function<Duration()>([] {
          return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
      })),
      current_(DomainConfiguration::bootstrap()),
      defaults_(settings.defaults ? *settings.defaults : UserDefaults::standard()),
      record_(settings.record ? std::move(settings.record)
                              : Recorder([](std::string_view event, DiagnosticLog::Fields fields) {
                                    DiagnosticLog::shared().record(event, std::move(fields));
                                })),
      refreshID_(crypto::Uuid::random()) {
    try {
        // No stored preference becomes the empty string, which validatedSourceURL maps to
        // remoteURL(). A stored address that fails the rules also falls back to remoteURL(), and
        // the preference itself is left as it is.
        sourceURL_.set(validatedSourceURL(defaults_.string(sourcePreferenceKey).value_or("")));
    } catch (const SourceError&) {
        sourceURL_.set(remoteURL());
    }
    cacheURL_ = settings.cacheURL ? *settings.cacheURL : defaultCacheURL(settings.systemRoot);
    // Without a usable cache the bootstrap value set above stays current, so the store has a
    // configuration before any download.
    if (auto configuration = cached(cacheURL_)) current_.set(std::move(*configuration));
    download_ = settings.download ? std::move(settings.download) : HttpsDocumentDownload::make(downloadLimits());
}

std::string DomainConfigurationStore::validatedSourceURL(std::string_view text) {
    const std::string trimmed = unicode::trimWhiteSpace(text);
    if (trimmed.empty()) return remoteURL();
    auto parts = url::parse(trimmed);
    if (!parts || !parts->scheme || unicode::lowerAscii(*parts->scheme) != "https") throw SourceError(Case::invalidURL);
    if (!parts->host || parts->host->empty()) throw SourceError(Case::invalidURL);
    if (parts->user || parts->password || parts->fragment) throw SourceError(Case::invalidURL);
    // A path that does not end in .json, in any letter case, is taken as a folder: "" becomes
    // "/s.json" and "/conf//" becomes "/conf/s.json", while "/conf/My.JSON" stays. A query is
    // kept.
    if (!unicode::lowerAscii(parts->path).ends_with(".json")) {
        parts->path = std::regex_replace(parts->path, std::regex("/+$"), "") + "/s.json";
    }
    auto built = url::build(*parts);
    if (!built) throw SourceError(Case::invalidURL);
    return std::move(*built);
}

// Loads from the address in use and leaves the source setting alone, whatever the outcome.
Task<bool> DomainConfigurationStore::refresh() {
    return load(sourceURL_.get(), false);
}

// The new address becomes the source only when its document has been downloaded, decoded and
// cached; until then, and after a failure, the old source stays in use.
Task<bool> DomainConfigurationStore::updateSource(std::string address) {
    // Validated before the load starts, so a bad address throws and nothing else happens.
    return load(validatedSourceURL(address), true);
}

// The address is taken by value because the coroutine outlives the call expression and needs it
// again after the download. The result is true when this load committed a configuration, false
// when it failed or was superseded.
Task<bool> DomainConfigurationStore::load(std::string address, bool replacingSource) {
    const auto self = shared_from_this();  // a load keeps its store alive
    const crypto::Uuid loadID = crypto::Uuid::random();
    const Duration started = uptime_();
    const std::string endpoint = DiagnosticLog::endpoint(address);
    record_("config.request", {{"endpoint", endpoint}, {"manual", replacingSource ? "true" : "false"}});
    // From here on this load is the latest one. Any load still waiting for its download will find
    // a different identifier when it resumes.
    refreshID_ = loadID;
    lastUpdateErrorMessage_.clear();

    DocumentReply reply;
    try {
        // The one suspension point of the load: other loads can start, and refreshID_ can change,
        // while it waits.
        reply = co_await download_(address);
    } catch (const std::exception& error) {
        co_return fail(error, endpoint, loadID);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(uptime_() - started);
    record_("config.response", {{"endpoint", endpoint},
                                {"http", std::to_string(reply.isHTTP ? reply.status : 0)},
                                {"ms", std::to_string(elapsed.count())},
                                {"bytes", std::to_string(reply.bytesReceived)}});
    // A reply that did not come over HTTP is refused whatever its status, and was logged above
    // with status 0.
    if (!reply.isHTTP || reply.status < 200 || reply.status > 299) {
        co_return fail(SourceError(Case::downloadFailed), endpoint, loadID);
    }
    std::optional<DomainConfiguration> configuration;
    try {
        configuration = DomainConfiguration::decode(reply.body);
    } catch (const std::exception&) {
        co_return fail(SourceError(Case::invalidConfiguration), endpoint, loadID);
    }
    // From here to the commit nothing suspends, so no other load can start in between.
    if (refreshID_ != loadID) {
        // For example, load A waits, load B starts, then A's answer arrives: refreshID_ now holds
        // B's identifier, so A stops here without touching the cache, the source or the current
        // value, even though its document is valid.
        record_("config.superseded", {{"endpoint", endpoint}});
        co_return false;
    }
    // The cache is written before anything in memory changes. If writing fails, the old source and
    // configuration stay in force, and a restart does not bring back an older document than the
    // one published.
    try {
        files::mkdir(cacheURL_.parent_path(), files::ownerOnlyFolderMode, true);
        // The downloaded bytes are stored as received rather than encoded anew, so the next start
        // decodes the same document.
        files::writeAtomic(cacheURL_, reply.body, files::ownerOnlyFileMode);
    } catch (const std::exception&) {
        co_return fail(SourceError(Case::cacheFailed), endpoint, loadID);
    }
    if (replacingSource) saveSourceURL(address);
    // Counted before the move below, which leaves the configuration's contents unspecified.
    const std::size_t loginDomains = configuration->loginDomains().size();
    current_.set(std::move(*configuration));
    record_("config.committed", {{"endpoint", endpoint}, {"loginDomains", std::to_string(loginDomains)}});
    co_return true;
}

// Ends a load that failed and returns false for it to pass on. The log gets the code of the
// original error, while the user's message comes from a SourceError, with downloadFailed standing
// in for other types. A superseded load is still logged but leaves the newer load's message alone.
bool DomainConfigurationStore::fail(const std::exception& error, const std::string& endpoint,
                                    const crypto::Uuid& loadID) {
    record_("config.failed", {{"endpoint", endpoint}, {"error", DiagnosticLog::errorCode(error)}});
    if (refreshID_ == loadID) {
        const auto* sourceError = dynamic_cast<const SourceError*>(&error);
        lastUpdateErrorMessage_ =
            (sourceError ? *sourceError : SourceError(Case::downloadFailed)).errorDescription().value_or("");
    }
    return false;
}

void DomainConfigurationStore::saveSourceURL(const std::string& address) {
    sourceURL_.set(address);
    // The default address is stored as no preference at all, so the constructor falls back to
    // remoteURL() and follows the build setting if that changes.
    if (address == remoteURL()) {
        defaults_.remove(sourcePreferenceKey);
    } else {
        defaults_.set(sourcePreferenceKey, address);
    }
}

HttpsDocumentDownload::Limits DomainConfigurationStore::downloadLimits() {
    HttpsDocumentDownload::Limits limits;
    limits.idleTimeout = std::chrono::seconds(12);
    limits.totalTimeout = std::chrono::seconds(15);
    // One byte past the decoder's limit is kept, the rest only counted: the decoder then refuses
    // the document for its size, and "bytes" stays the true length.
    limits.maxBodyBytes = DomainConfiguration::maximumBytes + 1;
    limits.keepPrefix = true;
    return limits;
}

}  // namespace velora

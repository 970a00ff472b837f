/*
 * Keeps one set of routing rules in memory and on disk and decides when to download the next. The
 * constructor takes the built-in rules, then puts a usable cached copy over them. After that
 * refreshIfNeeded asks for the address, lets due judge it, fetches, decodes and hands the result
 * to commit, which writes to disk before it touches memory. The address is asked for again after
 * the download, because it can change during the wait. Success and attempt times are kept with
 * their addresses, so they say nothing about another address.
 */
#include "VeloraClient/configuration-documents/RoutingRuleStore.h"

#include <chrono>

#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "build/BuildSettings.h"
#include "platform/files/Files.h"
#include "platform/url/Url.h"
#include "runtime/CancellationError.h"
#include "runtime/CurrentTask.h"

namespace velora {
namespace {

constexpr std::size_t maximumSideFileBytes = 65'536;

std::optional<WallTime> fileModificationTime(const std::filesystem::path& file) {
    try {
        return WallTime(std::chrono::duration_cast<WallTime::duration>(
            std::chrono::nanoseconds(files::lstat(file).modifiedNanoseconds)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double secondsBetween(WallTime from, WallTime to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

const std::string& RoutingRuleStore::remoteURL() {
    static const std::string address =
        "https://" + std::string(BuildSettings::routingRulesHost) + "/routing-rules.json";
    return address;
}

// Only the first call's executor is used; later calls get the same store whatever they pass.
const std::shared_ptr<RoutingRuleStore>& RoutingRuleStore::shared(MainExecutor& main) {
    // Never destroyed: nothing of the program runs after main returns.
    static const auto* const store = new std::shared_ptr<RoutingRuleStore>(make(main));
    return *store;
}

std::shared_ptr<RoutingRuleStore> RoutingRuleStore::make(MainExecutor& main) {
    return make(main, Settings());
}

std::shared_ptr<RoutingRuleStore> RoutingRuleStore::make(MainExecutor& main, Settings settings) {
    return std::shared_ptr<RoutingRuleStore>(new RoutingRuleStore(main, std::move(settings)));
}

HttpsDocumentDownload::Limits RoutingRuleStore::downloadLimits() {
    HttpsDocumentDownload::Limits limits;
    limits.idleTimeout = std::chrono::seconds(12);
    limits.totalTimeout = std::chrono::seconds(15);
    limits.maxBodyBytes = RoutingRules::maxBytes;
    limits.checkHeaders = [](long status, std::int64_t announced) {
        // The limit is cast to signed so that a negative announced length compares as small and
        // passes; checkBody then judges the bytes that really came.
        if (status != 200 || announced > static_cast<std::int64_t>(RoutingRules::maxBytes))
            throw RoutingRules::Invalid();
    };
    limits.checkBody = [](std::uint64_t bytes) {
        if (bytes > RoutingRules::maxBytes) throw RoutingRules::Invalid();
    };
    return limits;
}

RoutingRuleStore::Download RoutingRuleStore::builtInDownload(HttpsDocumentDownload::Limits limits) {
    DocumentDownload download = HttpsDocumentDownload::make(std::move(limits));
    // The coroutine reaches download through this closure, so the closure must outlive the call:
    // the store holds it in fetch_, and refreshIfNeeded holds the store.
    return [download = std::move(download)](std::string url) -> Task<Bytes> {
        DocumentReply reply = co_await download(std::move(url));
        co_return std::move(reply.body);
    };
}

RoutingRuleStore::RoutingRuleStore(MainExecutor& main, Settings settings)
    : main_(main),
      cacheURL_(settings.cacheURL
                    ? *settings.cacheURL
                    : files::resolve(settings.systemRoot, "~/Library/Application Support/Tesmora/routing-rules.json")),
      urlProvider_(settings.urlProvider ? std::move(settings.urlProvider) : UrlProvider([] {
          return DomainConfigurationStore::shared()->current().get().routingRulesURL().value_or(remoteURL());
      })),
      record_(settings.record ? std::move(settings.record)
                              : Recorder([](std::string_view event, DiagnosticLog::Fields fields) {
                                    DiagnosticLog::shared().record(event, std::move(fields));
                                })),
      modificationTime_(
          settings.modificationTime
              ? std::move(settings.modificationTime)
              : std::function<std::optional<WallTime>(const std::filesystem::path&)>(fileModificationTime)) {
    std::optional<RoutingRules> builtIn;
    if (settings.bundledData) {
        try {
            builtIn = RoutingRules::decode(*settings.bundledData);
        } catch (const std::exception&) {
        }
    } else {
        builtIn = RoutingRules::bundled();
    }
    if (builtIn) source_.set(Source::bundled);
    current_.set(std::move(builtIn));

    try {
        // Decoding comes before the first assignment, so a bad cache leaves the built-in rules and
        // their source as they are.
        RoutingRules cached = RoutingRules::decode(files::readAll(cacheURL_, RoutingRules::maxBytes + 1));
        current_.set(std::move(cached));
        source_.set(Source::cache);
        // The file's time stands for the last success, so a restart does not force a download:
        // with a 24-hour interval and a file 5 hours old, the same address is next due in 19
        // hours.
        lastSuccess_ = modificationTime_(cacheURL_);
        lastSuccessfulUpdate_.set(lastSuccess_);
        // Holds when the side file is missing, unreadable or no address. The inner try keeps such
        // a side file from ending the load of the cache.
        lastSuccessURL_ = remoteURL();
        try {
            std::string text = toString(files::readAll(sideFileURL(), maximumSideFileBytes));
            if (url::parse(text)) lastSuccessURL_ = std::move(text);
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
        // A missing, unreadable or rejected cache is ignored and left on disk.
    }

    if (settings.fetch) {
        fetch_ = [fetch = std::move(settings.fetch)](std::string) { return fetch(); };
    } else {
        fetch_ = settings.download ? std::move(settings.download) : builtInDownload();
    }
}

std::filesystem::path RoutingRuleStore::sideFileURL() const {
    std::filesystem::path side = cacheURL_;
    side += ".source-url";
    return side;
}

void RoutingRuleStore::startUpdates() {
    if (timer_) return;
    // The loop holds the store weakly and locks it only for the length of one check, so it does
    // not keep the store alive while sleeping.
    timer_ = spawn(main_, [weak = weak_from_this()]() -> Task<void> {
        while (!isCancelled()) {
            if (const auto store = weak.lock()) co_await store->refreshIfNeeded();
            try {
                co_await sleepFor(checkInterval);
            } catch (const CancellationError&) {
            }
        }
    });
}

// Each test counts only for the address it was recorded under, so a changed address is due at once
// unless it has a recent time of its own. An interval of 6 hours blocks for 21,600 s after a
// success; a failed attempt blocks for 900 s.
bool RoutingRuleStore::due(const std::string& address, WallTime now) const {
    if (lastSuccessURL_ == address && lastSuccess_) {
        const double hours = current_.get() ? static_cast<double>(current_.get()->update_interval_hours()) : 24.0;
        if (secondsBetween(*lastSuccess_, now) < hours * 3600.0) return false;
    }
    if (lastAttemptURL_ == address && lastAttempt_) {
        if (secondsBetween(*lastAttempt_, now) < static_cast<double>(failureBackOff.count())) return false;
    }
    return true;
}

Task<bool> RoutingRuleStore::refreshIfNeeded(bool force, std::optional<WallTime> nowArgument) {
    // No suspension lies between this test and setting the flag, so on the main thread two calls
    // cannot both get through. A forced call is turned away here too.
    if (isUpdating_.get()) co_return false;
    const auto self = shared_from_this();  // a check keeps its store alive
    const WallTime now = nowArgument.value_or(main_.now());
    const std::string address = urlProvider_();
    if (!force && !due(address, now)) co_return false;

    record_("rules.request", {{"endpoint", DiagnosticLog::endpoint(address)}});
    isUpdating_.set(true);
    // Noted before the download, so that a failure, including one in commit, starts the back-off
    // from this moment.
    lastAttempt_ = now;
    lastAttemptURL_ = address;

    bool updated = false;
    std::exception_ptr failure;
    try {
        const Bytes bytes = co_await fetch_(address);
        RoutingRules rules = RoutingRules::decode(bytes);
        // Rules for an address that is no longer in force are dropped without a trace.
        if (urlProvider_() == address) {
            commit(address, bytes, std::move(rules), now);
            updated = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure for an address that has been replaced is neither logged nor shown.
    if (failure && urlProvider_() == address) {
        record_("rules.failed", {{"error", DiagnosticLog::errorCode(failure)}});
        refreshFailed_.set(true);
    }

    // Cleared before the follow-up check is spawned, since that check returns at once while the
    // flag is set.
    isUpdating_.set(false);
    if (urlProvider_() != address) {
        // The new address goes through its own due tests now rather than at the next tick.
        spawn(main_, [self]() -> Task<void> { co_await self->refreshIfNeeded(); });
    }
    co_return updated;
}

// The files are written first: a write that throws leaves the rules, source and times in memory as
// they were, and the caller treats it like a failed download.
void RoutingRuleStore::commit(const std::string& address, const Bytes& bytes, RoutingRules rules, WallTime now) {
    files::mkdir(cacheURL_.parent_path(), files::ownerOnlyFolderMode, true);
    files::writeAtomic(cacheURL_, bytes, files::ownerOnlyFileMode);
    files::writeAtomic(sideFileURL(), toBytes(address), files::ownerOnlyFileMode);
    const WallTime written = modificationTime_(cacheURL_).value_or(main_.now());
    const std::size_t proxyCount = rules.proxy_domain_suffix().size();
    const std::size_t directCount = rules.direct_domain_suffix().size();
    lastSuccessfulUpdate_.set(written);
    current_.set(std::move(rules));
    source_.set(Source::downloaded);
    // The due test counts from the start of the request, while the published time is that of the
    // written file.
    lastSuccess_ = now;
    lastSuccessURL_ = address;
    refreshFailed_.set(false);
    record_("rules.updated",
            {{"proxyCount", std::to_string(proxyCount)}, {"directCount", std::to_string(directCount)}});
}

}  // namespace velora

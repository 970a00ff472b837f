#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeloraClient/configuration-documents/HttpsDocumentDownload.h"
#include "VeloraClient/configuration-documents/RoutingRules.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "runtime/Bytes.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "runtime/Published.h"
#include "runtime/Task.h"
#include "runtime/TaskHandle.h"

namespace velora {

// The routing rules in force, kept fresh: built-in rules, replaced by the cached copy of an earlier
// download, then downloaded again whenever due from the address the domain configuration names
// (or the built-in one). Every good download is cached with the address it came from. Lives on
// the main thread; downloads are serialised by isUpdating.
class RoutingRuleStore : public std::enable_shared_from_this<RoutingRuleStore> {
public:
    enum class Source { bundled, cache, downloaded, unavailable };

    using Fetch = std::function<Task<Bytes>()>;
    using Download = std::function<Task<Bytes>(std::string url)>;
    using UrlProvider = std::function<std::string()>;
    using Recorder = std::function<void(std::string_view event, DiagnosticLog::Fields fields)>;

    struct Settings {
        // Absent: "Tesmora/routing-rules.json" in the user's Application Support folder.
        std::optional<std::filesystem::path> cacheURL;
        // Replaces the built-in document; when it does not decode there are no built-in rules.
        std::optional<Bytes> bundledData;
        // Called for every download instead of loading the address (which is still logged and kept).
        Fetch fetch;
        // Absent: the domain configuration's routing-rules address, else remoteURL(), asked anew.
        UrlProvider urlProvider;
        // Used when fetch is absent; absent: the built-in HTTPS download.
        Download download;
        // Absent: the shared diagnostic log.
        Recorder record;
        // Absent: the file's modification time from the file system.
        std::function<std::optional<WallTime>(const std::filesystem::path&)> modificationTime;
        std::filesystem::path systemRoot = "/";
    };

    static constexpr std::chrono::seconds checkInterval{60};
    static constexpr std::chrono::seconds failureBackOff{900};

    // The process-wide store on the application's main executor, made on first use.
    static const std::shared_ptr<RoutingRuleStore>& shared(MainExecutor& main);

    // Never touches the network and logs nothing.
    static std::shared_ptr<RoutingRuleStore> make(MainExecutor& main, Settings settings);
    static std::shared_ptr<RoutingRuleStore> make(MainExecutor& main);

    // The built-in address (path "/routing-rules.json"; the host is a setting of the build).
    static const std::string& remoteURL();

    // The built-in download's limits: status exactly 200 and at most RoutingRules::maxBytes announced
    // and received, else RoutingRules::Invalid; 12 s idle, 15 s in all.
    static HttpsDocumentDownload::Limits downloadLimits();
    static Download builtInDownload(HttpsDocumentDownload::Limits limits = downloadLimits());

    const Published<std::optional<RoutingRules>>& current() const { return current_; }
    const Published<Source>& source() const { return source_; }
    const Published<bool>& refreshFailed() const { return refreshFailed_; }
    const Published<std::optional<WallTime>>& lastSuccessfulUpdate() const { return lastSuccessfulUpdate_; }
    const Published<bool>& isUpdating() const { return isUpdating_; }

    // Starts the check loop on the main executor (a check at once, then 60 s after each check
    // ends). Later calls do nothing.
    void startUpdates();

    // True only when this call downloaded, decoded, cached and put in force new rules. A forced
    // call skips the due-time and back-off tests; `now` defaults to the executor's clock.
    Task<bool> refreshIfNeeded(bool force = false, std::optional<WallTime> now = std::nullopt);

    const std::filesystem::path& cacheURL() const { return cacheURL_; }
    std::filesystem::path sideFileURL() const;

private:
    RoutingRuleStore(MainExecutor& main, Settings settings);

    bool due(const std::string& address, WallTime now) const;
    void commit(const std::string& address, const Bytes& bytes, RoutingRules rules, WallTime now);

    MainExecutor& main_;
    Published<std::optional<RoutingRules>> current_;
    Published<Source> source_{Source::unavailable};
    Published<bool> refreshFailed_{false};
    Published<std::optional<WallTime>> lastSuccessfulUpdate_;
    Published<bool> isUpdating_{false};
    std::filesystem::path cacheURL_;
    Download fetch_;
    UrlProvider urlProvider_;
    Recorder record_;
    std::function<std::optional<WallTime>(const std::filesystem::path&)> modificationTime_;
    std::optional<WallTime> lastSuccess_;
    std::optional<WallTime> lastAttempt_;
    std::optional<std::string> lastSuccessURL_;
    std::optional<std::string> lastAttemptURL_;
    std::optional<TaskHandle> timer_;
};

}  // namespace velora

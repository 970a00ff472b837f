#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeloraClient/configuration-documents/DocumentDownload.h"
#include "VeloraClient/configuration-documents/DomainConfiguration.h"
#include "VeloraClient/configuration-documents/HttpsDocumentDownload.h"
#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"
#include "platform/crypto/Uuid.h"
#include "runtime/Clock.h"
#include "runtime/Published.h"
#include "runtime/Task.h"

namespace velora {

class UserDefaults;

// The one domain configuration the application uses, where it is downloaded from, and the last
// good download cached on disk. A download replaces the document in force only once it is
// complete, decodes and has been cached, and only when no newer load started meanwhile. Lives on
// the main thread.
class DomainConfigurationStore : public std::enable_shared_from_this<DomainConfigurationStore> {
public:
    class SourceError : public std::exception, public CodedError, public LocalizedError {
    public:
        enum class Case { invalidURL, busy, invalidConfiguration, downloadFailed, cacheFailed };

        explicit SourceError(Case which) : which_(which) {}
        Case which() const { return which_; }
        const char* what() const noexcept override { return "domain configuration source error"; }
        std::optional<std::string> errorDescription() const override;
        std::string errorDomain() const override { return "VeloraClient.DomainConfigurationStore.SourceError"; }
        std::int64_t errorCode() const override { return static_cast<std::int64_t>(which_); }

    private:
        Case which_;
    };

    using Recorder = std::function<void(std::string_view event, DiagnosticLog::Fields fields)>;

    struct Settings {
        // Absent: "Tesmora/domain-config.json" in the user's Application Support folder.
        std::optional<std::filesystem::path> cacheURL;
        // Absent: the store's own HTTPS download (12 s idle, 15 s in all, no redirects).
        DocumentDownload download;
        // Absent: the standard user defaults.
        UserDefaults* defaults = nullptr;
        // Absent: the shared diagnostic log.
        Recorder record;
        std::filesystem::path systemRoot = "/";
        // Absent: the monotonic clock; only spans of it are used.
        std::function<Duration()> uptime;
    };

    static constexpr const char* sourcePreferenceKey = "domainConfigurationSourceURL";

    // The process-wide store, made on first use and never destroyed.
    static const std::shared_ptr<DomainConfigurationStore>& shared();

    // Reads the stored source address and the cache; never fails and touches no network.
    static std::shared_ptr<DomainConfigurationStore> make(Settings settings);
    static std::shared_ptr<DomainConfigurationStore> make();

    // The built-in source address (path "/s.json"; the host is a setting of the build).
    static const std::string& remoteURL();

    // The address to download from for the typed text: empty means the built-in address; else
    // https with a host, no user, password or fragment, and "/s.json" appended to a path that does
    // not end in ".json". Throws SourceError(invalidURL).
    static std::string validatedSourceURL(std::string_view text);

    const Published<std::string>& sourceURL() const { return sourceURL_; }
    const Published<DomainConfiguration>& current() const { return current_; }
    const std::string& lastUpdateErrorMessage() const { return lastUpdateErrorMessage_; }
    const std::filesystem::path& cacheURL() const { return cacheURL_; }

    // Downloads from the source in force; true when a new document was committed.
    Task<bool> refresh();
    // Validates the address (throwing invalidURL before any download), downloads from it, and on
    // a commit makes it the new source. Every other failure is a false result.
    Task<bool> updateSource(std::string address);

    // The store's own download: 12 s idle, 15 s in all, 262,145 body bytes kept and the rest counted.
    static HttpsDocumentDownload::Limits downloadLimits();

private:
    explicit DomainConfigurationStore(Settings settings);

    Task<bool> load(std::string address, bool replacingSource);
    bool fail(const std::exception& error, const std::string& endpoint, const crypto::Uuid& loadID);
    void saveSourceURL(const std::string& address);

    std::function<Duration()> uptime_;
    Published<std::string> sourceURL_;
    Published<DomainConfiguration> current_;
    std::filesystem::path cacheURL_;
    DocumentDownload download_;
    UserDefaults& defaults_;
    Recorder record_;
    crypto::Uuid refreshID_;
    std::string lastUpdateErrorMessage_;
};

}  // namespace velora

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "VeloraClient/notices/ClientBulletin.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "runtime/Task.h"

namespace velora {

// Obtains the client information: from the address the caller prefers and, when that attempt
// fails, once from the fixed fallback address. Each attempt is a fresh, cache-less session that
// refuses redirects and accepts only an HTTP 200 answer of at most 262,144 bytes that decodes.
// Every step goes to the diagnostic log.
class ClientBulletinFetcher {
public:
    // One attempt at one address.
    using Download = std::function<Task<ClientBulletin>(std::string url)>;
    using Recorder = std::function<void(std::string_view event, DiagnosticLog::Fields fields)>;

    struct Limits {
        std::chrono::milliseconds idleTimeout{12'000};
        std::chrono::milliseconds totalTimeout{15'000};
        // For tests against the loopback server only.
        std::string testCertificateAuthorityFile;
    };

    // Without a recorder, events go to the shared diagnostic log.
    explicit ClientBulletinFetcher(Recorder record = {});

    // "https://<object storage>/macos-client-info.json"; the host is a setting of the build.
    static const std::string& fallbackURL();

    // The preferred address's document or, when that attempt fails, the fallback's; fails with the
    // last attempt's error, or with CancellationError when the task was cancelled meanwhile.
    Task<ClientBulletin> fetch(std::optional<std::string> preferredURL) const;
    Task<ClientBulletin> fetch(std::optional<std::string> preferredURL, Download download) const;

    // The attempt the fetch makes by default (12 s idle, 15 s in all), or with other limits.
    Download download() const;
    Download download(Limits limits) const;

private:
    Recorder record_;
};

}  // namespace velora

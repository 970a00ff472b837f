#include "VeloraClient/notices/ClientBulletinFetcher.h"

#include <exception>

#include "VeloraClient/configuration-documents/HttpsDocumentDownload.h"
#include "build/BuildSettings.h"
#include "runtime/CurrentTask.h"
#include "runtime/RunInBackground.h"

namespace velora {
namespace {

Task<ClientBulletin> attempt(std::string url, ClientBulletinFetcher::Limits limits,
                             ClientBulletinFetcher::Recorder record) {
    record("bulletin.request", {{"endpoint", DiagnosticLog::endpoint(url)}});
    try {
        // The checks run on the transfer's worker: the answer's head is logged before anything is
        // refused, a status other than 200 ends the transfer before its body, and the body ends at
        // the first byte past the limit, whatever length the server announced.
        auto download = HttpsDocumentDownload::make({
            .idleTimeout = limits.idleTimeout,
            .totalTimeout = limits.totalTimeout,
            .maxBodyBytes = ClientBulletin::maximumBytes,
            .checkHeaders =
                [record](long status, std::int64_t) {
                    record("bulletin.response", {{"http", std::to_string(status)}});
                    if (status != 200) throw ClientBulletin::Invalid(ClientBulletin::Invalid::response);
                },
            .checkBody =
                [](std::uint64_t bytes) {
                    if (bytes > ClientBulletin::maximumBytes)
                        throw ClientBulletin::Invalid(ClientBulletin::Invalid::format);
                },
            .testCertificateAuthorityFile = std::move(limits.testCertificateAuthorityFile),
        });
        const DocumentReply reply = co_await download(url);
        if (!reply.isHTTP || reply.status != 200) throw ClientBulletin::Invalid(ClientBulletin::Invalid::response);
        const std::size_t bytes = reply.body.size();
        // Decoded off the main thread; the job owns its copy, as a worker may outlive its awaiter.
        auto decode = [body = std::string(reply.body.begin(), reply.body.end())] {
            return ClientBulletin::decode(body);
        };
        ClientBulletin bulletin = co_await runInBackground(std::move(decode));
        record("bulletin.received", {{"bytes", std::to_string(bytes)}});
        co_return bulletin;
    } catch (...) {
        record("bulletin.failed", {{"error", DiagnosticLog::errorCode(std::current_exception())}});
        throw;
    }
}

}  // namespace

ClientBulletinFetcher::ClientBulletinFetcher(Recorder record) : record_(std::move(record)) {
    if (!record_) {
        record_ = [](std::string_view event, DiagnosticLog::Fields fields) {
            DiagnosticLog::shared().record(event, std::move(fields));
        };
    }
}

const std::string& ClientBulletinFetcher::fallbackURL() {
    static const std::string address =
        "https://" + std::string(BuildSettings::clientInformationHost) + "/macos-client-info.json";
    return address;
}

ClientBulletinFetcher::Download ClientBulletinFetcher::download() const {
    return download(Limits());
}

ClientBulletinFetcher::Download ClientBulletinFetcher::download(Limits limits) const {
    return [limits = std::move(limits), record = record_](std::string url) {
        return attempt(std::move(url), limits, record);
    };
}

Task<ClientBulletin> ClientBulletinFetcher::fetch(std::optional<std::string> preferredURL) const {
    return fetch(std::move(preferredURL), download());
}

Task<ClientBulletin> ClientBulletinFetcher::fetch(std::optional<std::string> preferredURL, Download download) const {
    if (!preferredURL || *preferredURL == fallbackURL()) co_return co_await download(fallbackURL());
    try {
        co_return co_await download(*preferredURL);
    } catch (...) {
        // The preferred attempt's error is dropped: the caller learns the fallback's.
    }
    checkCancellation();
    record_("bulletin.fallback", {{"endpoint", DiagnosticLog::endpoint(*preferredURL)}});
    co_return co_await download(fallbackURL());
}

}  // namespace velora

#include "VeloraClient/configuration-documents/HttpsDocumentDownload.h"

#include <memory>

#include "VeloraClient/texts-and-diagnostics/NoRedirectDelegate.h"
#include "platform/http/Session.h"
#include "runtime/RunInBackground.h"

namespace velora::HttpsDocumentDownload {
namespace {

// The session and the address are taken by value: the worker may outlive the awaiting task.
Task<DocumentReply> get(std::shared_ptr<const http::Session> session, std::string url) {
    auto work = [session = std::move(session), url = std::move(url)] {
        const http::Response response = session->perform(http::Request{.url = url});
        return DocumentReply{
            .isHTTP = true, .status = response.status, .body = response.body, .bytesReceived = response.bytesReceived};
    };
    DocumentReply reply = co_await runInBackground(std::move(work));
    co_return reply;
}

}  // namespace

DocumentDownload make(Limits limits) {
    http::SessionConfig config;
    config.requestIdleTimeout = limits.idleTimeout;
    config.resourceTimeout = limits.totalTimeout;
    config.maxResponseBytes = limits.maxBodyBytes;
    config.keepPrefixOfLongerBody = limits.keepPrefix;
    config.checkHeaders = std::move(limits.checkHeaders);
    config.checkBody = std::move(limits.checkBody);
    config.testCertificateAuthorityFile = std::move(limits.testCertificateAuthorityFile);
    return [config = std::move(config)](std::string url) {
        // A fresh session per download: nothing carries over from one to the next.
        return get(std::make_shared<const http::Session>(config, std::make_shared<NoRedirectDelegate>()),
                   std::move(url));
    };
}

}  // namespace velora::HttpsDocumentDownload

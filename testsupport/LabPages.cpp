/*
 * Serves a few fixed web pages over HTTPS from inside a network namespace and notes who asked for
 * the trace page. Tests change the answers while the server runs, so one mutex guards the
 * statuses, the trace size and the caller list.
 */
#include "testsupport/LabPages.h"

#include "testsupport/NamespaceEntry.h"

namespace velora::testing {

LabPages::LabPages(const std::string& internetNamespace) {
    // Needed only while the server is made: a socket keeps the namespace it was created in, and
    // the calling thread goes back when the constructor ends.
    NamespaceEntry inside(internetNamespace);
    server_ = std::make_unique<HttpsTestServer>("10.77.9.1");
    server_->setHandler([this](const RecordedRequest& request) { return reply(request); });
}

std::string LabPages::url(const std::string& path) const {
    return "https://10.77.9.1:" + std::to_string(server_->port()) + path;
}

void LabPages::answer(const std::string& path, int status) {
    std::lock_guard lock(mutex_);
    statuses_[path] = status;
}

void LabPages::padTrace(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    traceSize_ = bytes;
}

std::vector<std::string> LabPages::traceCallers() const {
    std::lock_guard lock(mutex_);
    return callers_;
}

HttpsReply LabPages::reply(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string path = request.target.substr(0, request.target.find('?'));
    // Recorded before the status override is looked up, so refused trace requests count as well.
    if (path == tracePath) callers_.push_back(request.peer);
    if (auto status = statuses_.find(path); status != statuses_.end())
        return HttpsReply::withStatus(status->second, "not today\n");
    if (path == tracePath) {
        std::string body = "fl=1\nip=" + request.peer + "\nts=1\n";
        while (traceSize_ && body.size() < *traceSize_) body += "filler=" + std::string(120, 'x') + "\n";
        return HttpsReply::withStatus(200, body);
    }
    if (path == noContentPath) return HttpsReply::withStatus(204);
    if (path == successPath) return HttpsReply::withStatus(200, "<HTML><BODY>Success</BODY></HTML>");
    return HttpsReply::withStatus(404);
}

}  // namespace velora::testing

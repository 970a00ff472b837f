#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/https/HttpsTestServer.h"

namespace velora::testing {

// The public pages of the network lab, served from the page host 10.77.9.1 in the lab's internet
// namespace: "/cdn-cgi/trace" answers key=value lines with "ip=" and the caller's address,
// "/generate_204" answers 204, "/success.html" a small page. A test can make any of them answer
// another status, and the trace page a body of any size.
class LabPages {
public:
    static constexpr const char* tracePath = "/cdn-cgi/trace";
    static constexpr const char* noContentPath = "/generate_204";
    static constexpr const char* successPath = "/success.html";

    // Made inside `internetNamespace`; throws when it cannot be entered.
    explicit LabPages(const std::string& internetNamespace);

    std::string url(const std::string& path) const;
    const std::string& authorityFile() const { return server_->authorityFile(); }

    void answer(const std::string& path, int status);
    // The trace page's body grows to `bytes` with filler lines after its address line.
    void padTrace(std::size_t bytes);
    // The callers' addresses as the trace page saw them, in order.
    std::vector<std::string> traceCallers() const;

private:
    HttpsReply reply(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::map<std::string, int> statuses_;
    std::optional<std::size_t> traceSize_;
    std::vector<std::string> callers_;
    std::unique_ptr<HttpsTestServer> server_;
};

}  // namespace velora::testing

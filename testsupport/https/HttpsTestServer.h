#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/UniqueFd.h"
#include "testsupport/https/HttpsReply.h"
#include "testsupport/https/RecordedRequest.h"
#include "testsupport/https/TestCertificates.h"

namespace velora::testing {

// An HTTPS server on 127.0.0.1 with a certificate made for the test. Each connection carries one
// request, which is logged and answered by the script:
//   1. replies queued with enqueue(), in order, one per request;
//   2. else the handler given to setHandler();
//   3. else the default reply (404 with an empty body until setDefaultReply()).
// Trust it with SessionConfig::testCertificateAuthorityFile = server.authorityFile(). All servers
// of a test process share one authority, so a client that trusts one trusts them all.
class HttpsTestServer {
public:
    using Handler = std::function<HttpsReply(const RecordedRequest&)>;

    HttpsTestServer() : HttpsTestServer("127.0.0.1") {}
    // Listens on another IPv4 address of this thread's network namespace (the certificate also
    // names the network lab's page host, 10.77.9.1).
    explicit HttpsTestServer(const std::string& address);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path = "/") const;
    // "https://<host>:<port>" followed by path, for a host name under velora.test that reaches this
    // server through resolveOverride(host).
    std::string url(std::string_view host, std::string_view path) const;
    // "<host>:<port>:127.0.0.1", an entry of SessionConfig::testResolveOverrides.
    std::string resolveOverride(std::string_view host) const;
    const std::string& authorityFile() const { return certificates_->authorityFile(); }

    void enqueue(HttpsReply reply);
    void setHandler(Handler handler);
    void setDefaultReply(HttpsReply reply);

    // Every request received so far, in order of arrival. A request is logged before its answer
    // starts, so after a client call returns its request is here.
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;

private:
    struct ContextDeleter {
        void operator()(SSL_CTX* context) const;
    };

    void acceptLoop();
    void serve(int fd);
    HttpsReply replyFor(const RecordedRequest& request);
    // Sleeps unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds duration);
    void stallUntilStopped();

    std::shared_ptr<const TestCertificates> certificates_ = TestCertificates::shared();
    std::unique_ptr<SSL_CTX, ContextDeleter> context_;
    UniqueFd listener_;
    UniqueFd wake_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::deque<HttpsReply> queued_;
    Handler handler_;
    HttpsReply defaultReply_ = HttpsReply::withStatus(404);
    std::vector<RecordedRequest> log_;
    std::set<int> openConnections_;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
};

}  // namespace velora::testing

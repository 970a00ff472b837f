/*
 * Runs the connectivity probe with its default runner over real sockets: an HTTPS test server and,
 * for the proxied cases, a small CONNECT proxy on loopback. The fixture points curl at the test
 * authority and builds the three endpoint URLs. Each test runs one check to its end and compares
 * the rounds and codes, then what the server counted or the proxy saw. The proxy has one accepting
 * thread and one thread per connection, which share the recorded headers under a mutex.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VeloraClient/connection/HTTPSProbe.h"
#include "platform/crypto/Base64.h"
#include "runtime/ManualExecutor.h"
#include "runtime/UniqueFd.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

// A loopback HTTP proxy that tunnels CONNECT requests carrying Basic "tesmora:<token>" and
// refuses others with 407.
class ConnectProxy {
public:
    explicit ConnectProxy(std::string token) : expected_("Basic " + crypto::base64Encode(toBytes("tesmora:" + token))) {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays 0, so the kernel picks a free one, which getsockname() reads back below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_.get(), 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started in the body rather than the initializer list, because the loop uses mutex_ and
        // tunnels_, which are declared after acceptor_.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ConnectProxy() {
        // Set before the shutdown, so that the accept call failing because of it finds the flag
        // and ends the loop.
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        // Joined before the tunnels: from here on nothing adds to tunnels_, so it can be walked
        // without the lock.
        acceptor_.join();
        for (auto& thread : tunnels_) thread.join();
    }
    int port() const { return port_; }
    std::vector<std::string> authorizations() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    static Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

    void acceptLoop() {
        for (;;) {
            int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(mutex_);
            tunnels_.emplace_back([this, client] { serve(UniqueFd(client)); });
        }
    }

    void serve(UniqueFd client) {
        // The head is read byte by byte so that nothing after the blank line is consumed; what
        // follows belongs to the tunnel.
        std::string head;
        char byte;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(client.get(), &byte, 1) == 1) head += byte;
        std::string authorization;
        auto at = head.find("Proxy-Authorization: ");
        // The header name with its colon and space is 21 characters long, and the value runs to
        // the end of that line. Without the header the value stays empty and is still recorded.
        if (at != std::string::npos) authorization = head.substr(at + 21, head.find("\r\n", at) - at - 21);
        {
            // Recorded before the check, so refused attempts show up in authorizations() too.
            std::lock_guard lock(mutex_);
            seen_.push_back(authorization);
        }
        auto send = [&](const std::string& text) { ::send(client.get(), text.data(), text.size(), MSG_NOSIGNAL); };
        if (authorization != expected_ || head.rfind("CONNECT 127.0.0.1:", 0) != 0) {
            send(
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        int targetPort = std::stoi(head.substr(18, head.find(' ', 18) - 18));
        UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(targetPort));
        if (::connect(target.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        send("HTTP/1.1 200 Connection established\r\n\r\n");
        char buffer[16384];
        for (;;) {
            pollfd entries[2] = {{client.get(), POLLIN, 0}, {target.get(), POLLIN, 0}};
            // Ten seconds without traffic in either direction, or a poll error, ends the tunnel.
            if (::poll(entries, 2, 10000) <= 0) return;
            for (int side = 0; side < 2; ++side) {
                // A hang-up or an error sets revents as well; the read below then returns 0 or -1
                // and the tunnel ends.
                if (!entries[side].revents) continue;
                ssize_t count = ::read(entries[side].fd, buffer, sizeof buffer);
                if (count <= 0) return;
                ::send(entries[1 - side].fd, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL);
            }
        }
    }

    std::string expected_;
    UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> tunnels_;
    std::vector<std::string> seen_;
};

class HTTPSProbeCurl : public ::testing::Test {
protected:
    void SetUp() override {
        // curl trusts the test authority and reads no user configuration.
        setenv("CURL_CA_BUNDLE", server.authorityFile().c_str(), 1);
        setenv("HOME", "/nonexistent", 1);
        server.setDefaultReply(testing::HttpsReply::withStatus(204));
    }
    HTTPSProbe::Endpoints endpoints() const {
        return {server.url("/generate_204"), server.url("/cdn-cgi/trace"), server.url("/hotspot-detect.html")};
    }
    // Runs one check to its end on an executor of its own. The delay of 0.0 leaves out the pauses
    // between rounds.
    HTTPSProbe::Result probe(std::optional<HTTPSProbe::Proxy> proxy, HTTPSProbe::Endpoints targets) {
        ManualExecutor executor;
        return testing::awaitTask(executor,
                                  HTTPSProbe::check(proxy, 0.0, HTTPSProbe::defaultRunner(), {}, std::move(targets)));
    }

    testing::HttpsTestServer server;
};

TEST_F(HTTPSProbeCurl, DirectRequestsSucceedInTheFirstRound) {
    auto result = probe(std::nullopt, endpoints());
    // One success would do, but all three endpoints answer, so the codes are three zeros; no
    // second round adds to the request count.
    EXPECT_EQ(result, (HTTPSProbe::Result{true, 1, {0, 0, 0}}));
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(HTTPSProbeCurl, ThroughTheLocalProxyWithItsToken) {
    ConnectProxy proxy("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    auto result = probe(HTTPSProbe::Proxy{proxy.port(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301"}, endpoints());
    EXPECT_EQ(result, (HTTPSProbe::Result{true, 1, {0, 0, 0}}));
    auto seen = proxy.authorizations();
    // Three entries mean that each request sent its credentials with its first CONNECT; a 407
    // followed by a retry would have left more.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "Basic " + crypto::base64Encode(Bytes{'t', 'e', 's', 'm', 'o', 'r', 'a', ':', '3', 'F', '2',
                                                             '5', '0', '4', 'E', '0', '-', '4', 'F', '8', '9', '-',
                                                             '4', '1', 'D', '3', '-', '9', 'A', '0', 'C', '-', '0',
                                                             '3', '0', '5', 'E', '8', '2', 'C', '3', '3', '0', '1'}));
}

TEST_F(HTTPSProbeCurl, AWrongTokenIsRefusedByTheProxy) {
    ConnectProxy proxy("right");
    auto result = probe(HTTPSProbe::Proxy{proxy.port(), "wrong"}, endpoints());
    EXPECT_FALSE(result.succeeded);
    // Three endpoints in three rounds make nine codes, so a refused round is repeated until the
    // rounds run out. The server's count of 0 shows that no attempt got past the proxy.
    EXPECT_EQ(result.codes.size(), 9u);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HTTPSProbeCurl, NoListenerGivesCodeSevenInEveryRound) {
    std::string closed = "https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/generate_204";
    auto result = probe(std::nullopt, {closed, closed, closed});
    // Code 7 is curl's exit code for a failed connection, expected here for each of the nine
    // attempts.
    EXPECT_EQ(result, (HTTPSProbe::Result{false, 3, std::vector<std::int32_t>(9, 7)}));
}

}  // namespace
}  // namespace velora

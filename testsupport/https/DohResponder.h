#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/https/HttpsTestServer.h"

namespace velora::testing {

// A DNS-over-HTTPS resolver (RFC 8484 POST, "application/dns-message") on the loopback HTTPS
// server. A queries get the name's address (127.0.0.1 unless set), AAAA queries an empty answer;
// the behaviour turns every answer into NXDOMAIN, SERVFAIL or silence. Its URL is an IP literal,
// as the resolvers of a domain configuration are.
class DohResponder {
public:
    enum class Behaviour { answer, nxdomain, servfail, silent };

    DohResponder();

    // "https://127.0.0.1:<port>/dns-query".
    std::string url() const;
    std::uint16_t port() const { return server_.port(); }
    const std::string& authorityFile() const { return server_.authorityFile(); }

    void setBehaviour(Behaviour behaviour);
    // The IPv4 address answered for `name` (a lie, when the test wants one).
    void setAddress(std::string name, std::string ipv4);
    // Silence lasts this long at most (the server's stop ends it earlier).
    void setSilence(std::chrono::milliseconds span);

    // The names asked for, one per query, in order ("login.velora.test/A").
    std::vector<std::string> queries() const;

    // The answer to one DNS query message; empty for a message that is not one.
    static std::string answer(std::string_view query, Behaviour behaviour,
                              const std::map<std::string, std::string>& addresses, std::string* asked = nullptr);

private:
    HttpsReply reply(const RecordedRequest& request);

    mutable std::mutex mutex_;
    Behaviour behaviour_ = Behaviour::answer;
    std::map<std::string, std::string> addresses_;
    std::chrono::milliseconds silence_ = std::chrono::seconds(60);
    std::vector<std::string> queries_;
    // Last: its threads call reply() until it is destroyed.
    HttpsTestServer server_;
};

}  // namespace velora::testing

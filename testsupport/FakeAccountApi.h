#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Bytes.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora::testing {

// The account service's side of a sign-in on one loopback HTTPS server, reached under several
// names: login origin, subscription host and shop. Accounts carry their subscription address
// sealed with a key of the test's own, as the service's Enlink decoder expects.
class FakeAccountApi {
public:
    struct Script {
        enum class Login { accepted, refused, subaccount, withoutToken };
        Login login = Login::accepted;
        int anyTLSNodes = 1;
        int otherNodes = 2;
        int subscriptionStatus = 200;
        // The shop's answer to the renewal address; an empty location stands for the address's target.
        int renewalStatus = 302;
        std::string renewalLocation;
        bool renewalWithoutLocation = false;
        std::chrono::milliseconds renewalDelay{0};
    };

    FakeAccountApi();

    void setScript(Script script);

    std::string loginOrigin() const { return server_.url("login.velora.test", ""); }
    std::string shopOrigin() const { return server_.url("shop.velora.test", ""); }
    // A domain configuration naming this server's login origin and shop; also served as "/s.json".
    std::string domainConfiguration() const;
    std::string domainSource() const { return server_.url("/s.json"); }
    std::vector<std::string> resolveOverrides() const;
    const std::string& authorityFile() const { return server_.authorityFile(); }
    // The subscription addresses' sealing key, Base64.
    std::string enlinkKey() const;

    // The shop's redirect target, as the renewal address names it.
    std::string renewalTarget() const { return shopOrigin() + "/user/shop"; }

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    std::size_t loginRequests() const;
    std::size_t renewalRequests() const;

private:
    HttpsReply answer(const RecordedRequest& request);
    std::string accountReply(const Script& script);
    std::string subscription(const Script& script) const;

    Bytes key_;
    mutable std::mutex mutex_;
    Script script_;
    std::atomic<int> subscriptions_ = 0;
    // Last: its threads call answer() until it is destroyed.
    HttpsTestServer server_;
};

}  // namespace velora::testing

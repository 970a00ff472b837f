/*
 * Plays the account service for tests: one HTTPS server answers for the login, subscription and
 * shop hosts, choosing the reply by the request's target alone. A test sets a script, points its
 * client at the server through resolveOverrides(), and gives it enlinkKey() to open the sealed
 * subscription address in a sign-in reply. Each request works from its own copy of the script,
 * taken under the mutex, and the counters look back over the requests the server recorded.
 */
#include "testsupport/FakeAccountApi.h"

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Random.h"

namespace velora::testing {
namespace {

constexpr const char* ownerToken = "TokenTokenTokenTokenTokenTokenTokenTokenTokenTokenTokenToken1234";

std::size_t countWithPrefix(const std::vector<RecordedRequest>& requests, std::string_view prefix) {
    std::size_t count = 0;
    // Matching by prefix also counts targets that carry a query string.
    for (const auto& request : requests) count += request.target.starts_with(prefix) ? 1 : 0;
    return count;
}

}  // namespace

// A fresh 32-byte key, the size for AES-256, is made for each instance, so an address sealed by
// one does not open with the key of another.
FakeAccountApi::FakeAccountApi() : key_(crypto::randomBytes(32)) {
    // The handler keeps `this`, so the object must stay where it is while the server answers.
    server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

void FakeAccountApi::setScript(Script script) {
    // Requests read the script under the same mutex, so they see either the old script or the new
    // one whole.
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::string FakeAccountApi::domainConfiguration() const {
    return R"({"oU":[{"name":"t1","url":")" + loginOrigin() + R"("}],"sU":")" + shopOrigin() +
           R"(","jU":"https://www.velora.test"})";
}

std::vector<std::string> FakeAccountApi::resolveOverrides() const {
    return {server_.resolveOverride("login.velora.test"), server_.resolveOverride("sub.velora.test"),
            server_.resolveOverride("shop.velora.test")};
}

std::string FakeAccountApi::enlinkKey() const {
    return crypto::base64Encode(key_);
}

std::size_t FakeAccountApi::loginRequests() const {
    return countWithPrefix(requests(), "/api/v2/login");
}
std::size_t FakeAccountApi::renewalRequests() const {
    return countWithPrefix(requests(), "/appApi/redirect");
}

std::string FakeAccountApi::accountReply(const Script& script) {
    using Login = Script::Login;
    // Leaves before the counter below is touched, so a refused sign-in uses up no subscription
    // address.
    if (script.login == Login::refused) return R"({"status":0,"code":"invalid_credentials","reason":"wrong password"})";
    // Each subscription address serves once, so every sign-in gets its own.
    const std::string address = server_.url("sub.velora.test", "/sub/" + std::to_string(++subscriptions_));
    // The sealed form is "v1." followed by the Base64 of the AES-GCM output.
    const std::string sealed = "v1." + crypto::base64Encode(crypto::aesGcmSeal(key_, toBytes(address)));
    std::string reply = R"({"status":1,"level":1,"name":"tester","Enlink":")" + sealed + "\"";
    // Only these two outcomes add a token; any other that gets this far is answered without one.
    // The object stays open until the return adds its brace.
    if (script.login == Login::accepted) reply += R"(,"token":")" + std::string(ownerToken) + "\"";
    if (script.login == Login::subaccount) reply += R"(,"token":"employee-v2:abc")";
    return reply + "}";
}

// Lists one node per line, numbered from 0 within each kind: two other nodes and one AnyTLS node
// give v0, v1 and a0. With both counts at zero the body is empty.
std::string FakeAccountApi::subscription(const Script& script) const {
    std::string lines;
    for (int i = 0; i < script.otherNodes; ++i)
        lines += "vless://0b4a1c5e-8c1d-4c5a-9f61-2a7a1d9c2b70@v" + std::to_string(i) +
                 ".nodes.example:443?security=tls&type=tcp#v" + std::to_string(i) + "\n";
    for (int i = 0; i < script.anyTLSNodes; ++i)
        lines += "anytls://pw@a" + std::to_string(i) + ".nodes.example:443#a" + std::to_string(i) + "\n";
    return lines;
}

HttpsReply FakeAccountApi::answer(const RecordedRequest& request) {
    Script script;
    {
        // Held only for the copy, so building a reply does not hold up setScript, and one reply
        // never mixes two scripts.
        std::lock_guard lock(mutex_);
        script = script_;
    }
    if (request.target == "/s.json") return HttpsReply::json(200, domainConfiguration());
    if (request.target.starts_with("/api/v2/login")) return HttpsReply::json(200, accountReply(script));
    if (request.target.starts_with("/sub")) {
        // With any status but 200 the node list is left out.
        return script.subscriptionStatus == 200 ? HttpsReply::withStatus(200, subscription(script))
                                                : HttpsReply::withStatus(script.subscriptionStatus);
    }
    if (request.target.starts_with("/appApi/redirect")) {
        HttpsReply reply = HttpsReply::withStatus(script.renewalStatus);
        // The header goes out whatever the scripted status is. An empty renewalLocation selects
        // renewalTarget().
        if (!script.renewalWithoutLocation)
            reply =
                reply.withHeader("Location", script.renewalLocation.empty() ? renewalTarget() : script.renewalLocation);
        return script.renewalDelay.count() > 0 ? reply.afterDelay(script.renewalDelay) : reply;
    }
    return HttpsReply::withStatus(404);
}

}  // namespace velora::testing

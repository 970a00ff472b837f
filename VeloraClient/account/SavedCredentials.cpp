#include "VeloraClient/account/SavedCredentials.h"

#include <nlohmann/json.hpp>

#include "VeloraClient/account/AccountJson.h"
#include "platform/crypto/Base64.h"

namespace velora {
namespace {

// A reply of 8 MiB as Base64 and a node list of the same size, with room to spare.
constexpr std::size_t kMaximumRecordBytes = 32 * 1024 * 1024;

const nlohmann::json* present(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

}  // namespace

std::string SavedCredentials::encoded() const {
    nlohmann::ordered_json json;
    json["email"] = email;
    json["password"] = password;
    if (loginResponse) json["loginResponse"] = crypto::base64Encode(*loginResponse);
    if (cachedNodeURIs) json["cachedNodeURIs"] = *cachedNodeURIs;
    return json.dump();
}

SavedCredentials SavedCredentials::decode(std::string_view text) {
    const nlohmann::json json = AccountJson::parse(text, kMaximumRecordBytes);
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "saved credentials are no object", nullptr);
    SavedCredentials record{.email = json.at("email").get<std::string>(),
                            .password = json.at("password").get<std::string>()};
    if (const auto* reply = present(json, "loginResponse")) {
        auto bytes = crypto::base64DecodeStrict(reply->get<std::string>());
        if (!bytes) throw nlohmann::json::other_error::create(501, "loginResponse is not Base64", nullptr);
        record.loginResponse = std::move(*bytes);
    }
    if (const auto* uris = present(json, "cachedNodeURIs")) {
        record.cachedNodeURIs = uris->get<std::vector<std::string>>();
    }
    return record;
}

}  // namespace velora

#include "VeloraClient/account/SavedCredentials.h"

#include <nlohmann/json.hpp>

#include "VeloraClient/account/AccountJson.h"
#include "platform/crypto/Base64.h"
#include "platform/json/JsonError.h"

namespace velora {
namespace {

// A reply of 8 MiB as Base64 and a node list of the same size, with room to spare.
constexpr std::size_t kMaximumRecordBytes = 32 * 1024 * 1024;

const JsonValue* present(const JsonValue& object, std::string_view key) {
    const JsonValue* found = object.find(key);
    return found && !found->isNull() ? found : nullptr;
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
    const JsonValue json = AccountJson::parse(text, kMaximumRecordBytes);
    // at() and the typed reads throw JsonError for a missing key, a null or another type.
    SavedCredentials record{.email = json.at("email").string(), .password = json.at("password").string()};
    if (const auto* reply = present(json, "loginResponse")) {
        auto bytes = crypto::base64DecodeStrict(reply->string());
        if (!bytes) throw JsonError(JsonError::Kind::dataCorrupted, "loginResponse is not Base64");
        record.loginResponse = std::move(*bytes);
    }
    if (const auto* uris = present(json, "cachedNodeURIs")) {
        std::vector<std::string> list;
        for (const JsonValue& uri : uris->array()) list.push_back(uri.string());
        record.cachedNodeURIs = std::move(list);
    }
    return record;
}

}  // namespace velora

#include "VeloraClient/account/LoginResponseEnvelope.h"

#include <array>
#include <utility>

#include "VeloraClient/account/AccountJson.h"
#include "VeloraClient/account/LoginRejection.h"
#include "VeloraClient/account/VeloraAccount.h"

namespace velora {
namespace {

std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = AccountJson::member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An integer of the JSON number itself: exact, within the signed 64-bit range.
std::optional<std::int64_t> integer(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    const auto whole = AccountJson::lenientText(value);
    return whole ? AccountJson::decimalInteger(*whole) : std::nullopt;
}

constexpr std::array<std::pair<int, std::string_view>, 7> kSignOutRefusals{{
    {401, "invalid_credentials"},
    {403, "account_unavailable"},
    {403, "plan_device_quota_exceeded"},
    {403, "device_limit_exceeded"},
    {403, "employee_device_limit_exceeded"},
    {403, "employee_credential_unavailable"},
    {403, "employee_device_mismatch"},
}};

}  // namespace

LoginResponseEnvelope LoginResponseEnvelope::decode(std::string_view json) {
    const nlohmann::json object = AccountJson::parse(json, VeloraAccount::maximumReplyBytes);
    if (!object.is_object()) throw nlohmann::json::type_error::create(302, "login reply is no object", nullptr);
    LoginResponseEnvelope envelope;
    const nlohmann::json* status = AccountJson::member(object, "status");
    if (!status) throw nlohmann::json::out_of_range::create(403, "key 'status' not found", nullptr);
    if (const auto number = integer(*status)) {
        envelope.status = *number;
    } else {
        if (status->is_null()) throw nlohmann::json::type_error::create(302, "status is null", nullptr);
        if (!status->is_string()) throw nlohmann::json::type_error::create(302, "status has the wrong type", nullptr);
        const auto parsed = AccountJson::decimalInteger(status->get_ref<const std::string&>());
        if (!parsed) throw nlohmann::json::other_error::create(501, "Invalid login status", nullptr);
        envelope.status = *parsed;
    }
    envelope.code = text(object, "code");
    envelope.reason = text(object, "reason");
    return envelope;
}

bool LoginResponseEnvelope::credentialsRejected() const {
    return status == 0 && LoginRejection::isInvalidCredentials(reason, code);
}

bool LoginResponseEnvelope::requiresSavedSessionSignOut(std::optional<int> httpStatus) const {
    if (status != 0 || !httpStatus || !code) return false;
    for (const auto& [refusedStatus, refusedCode] : kSignOutRefusals) {
        if (*httpStatus == refusedStatus && *code == refusedCode) return true;
    }
    return false;
}

}  // namespace velora

/*
 * Reads the status, code and reason from a login reply and classifies a refusal by them. Decoding
 * insists on an integer status but lets the two texts be absent when they are missing or of
 * another type. Both classifying methods take status 0 as the refusal: one passes the wording and
 * code to LoginRejection, the other looks for a listed pair of HTTP status and code.
 */
#include "VeloraClient/account/LoginResponseEnvelope.h"

#include <array>
#include <utility>

#include "VeloraClient/account/AccountJson.h"
#include "VeloraClient/account/LoginRejection.h"
#include "VeloraClient/account/VeloraAccount.h"
#include "platform/json/JsonError.h"

namespace velora {
namespace {

// Returns a copy, since the parsed object it reads from ends with decode().
std::optional<std::string> text(const JsonValue& object, std::string_view key) {
    const JsonValue* value = object.find(key);
    if (!value || !value->ifString()) return std::nullopt;
    return *value->ifString();
}

// Status and code count only as a pair: 401 with "device_limit_exceeded" matches no row, so the
// session stays.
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
    const JsonValue object = AccountJson::parse(json, VeloraAccount::maximumReplyBytes);
    LoginResponseEnvelope envelope;
    // at(): typeMismatch for a reply that is no object, keyNotFound without "status".
    const JsonValue& status = object.at("status");
    if (const auto* number = status.ifNumber()) {
        // The number itself, exactly: a fraction or a value beyond 64 bits is no integer.
        const auto whole = number->exactInt64();
        if (!whole) throw JsonError(JsonError::Kind::typeMismatch, "status is no integer");
        envelope.status = *whole;
    } else {
        if (status.isNull()) throw JsonError(JsonError::Kind::valueNotFound, "status is null");
        // Text is accepted beside numbers; string() throws for the types left over, such as an
        // array.
        const auto parsed = AccountJson::decimalInteger(status.string());
        if (!parsed) throw JsonError(JsonError::Kind::dataCorrupted, "Invalid login status");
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
        // An exact comparison, without the trimming and lower-casing that LoginRejection applies
        // to the code.
        if (*httpStatus == refusedStatus && *code == refusedCode) return true;
    }
    return false;
}

}  // namespace velora

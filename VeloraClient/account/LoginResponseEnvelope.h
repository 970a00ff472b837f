#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora {

// The outer fields every reply of the login API carries beside the account fields.
struct LoginResponseEnvelope {
    std::int64_t status = 0;
    std::optional<std::string> code;
    std::optional<std::string> reason;

    // Throws the JSON reader's error for a reply that is no object or carries no usable "status":
    // missing or null, another type than an integer or text, or a text that is no integer
    // ("Invalid login status").
    static LoginResponseEnvelope decode(std::string_view json);

    // A rejection of the e-mail address or password, as opposed to any other refusal.
    bool credentialsRejected() const;
    // Whether this refusal, with the reply's HTTP status, must end the saved session.
    bool requiresSavedSessionSignOut(std::optional<int> httpStatus) const;

    friend bool operator==(const LoginResponseEnvelope&, const LoginResponseEnvelope&) = default;
};

}  // namespace velora

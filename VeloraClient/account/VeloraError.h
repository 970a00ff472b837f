#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedText.h"

namespace velora {

// Every failure of the account subsystem that reaches the user, each with one message.
class VeloraError : public std::exception, public LocalizedError, public CodedError {
public:
    enum Case {
        invalidResponse,
        invalidCredentials,
        loginFailed,
        invalidSubscription,
        emptySubscription,
        noPlan,
        subscriptionExpired,
        subscriptionInterrupted,
        invalidEnlink,
        requestRejected,
        deviceRequired,
        invalidDevice,
        deviceLimitExceeded,
        deviceNotAllowed,
        planDeviceQuotaExceeded,
        serviceUnavailable,
        deviceIdentityUnavailable,
        deviceIdentityDamaged,
    };
    static constexpr int caseCount = deviceIdentityDamaged + 1;

    VeloraError(Case value) : value_(value) {}  // NOLINT(google-explicit-constructor)

    Case value() const { return value_; }

    // The service's device error code, compared exactly; no value for any other code.
    static std::optional<VeloraError> deviceError(std::optional<std::string_view> code);
    bool isDeviceError() const;

    // The message before translation; `errorDescription` renders it in the run's language.
    LocalizedText localizedText() const;
    std::optional<std::string> errorDescription() const override;

    // Names the case only: the message is no log text.
    const char* what() const noexcept override;
    std::string errorDomain() const override { return "VeloraClient.VeloraError"; }
    std::int64_t errorCode() const override { return value_; }

    friend bool operator==(const VeloraError& a, const VeloraError& b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace velora

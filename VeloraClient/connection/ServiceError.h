#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"

namespace velora {

// Failures of the client of the privileged helper. `rejected` carries the helper's own text, which
// is shown translated when the text table knows it as a whole and unchanged otherwise.
class ServiceError : public std::exception, public LocalizedError, public CodedError {
public:
    enum Case {
        rejected,  // with the helper's text
        needsApp,
        needsRepair,
        install,
        unavailable,
        timeout,
    };

    explicit ServiceError(Case value, std::string text = {}) : value_(value), text_(std::move(text)) {}

    Case value() const { return value_; }
    const std::string& text() const { return text_; }

    const char* what() const noexcept override;
    std::string errorDomain() const override { return "VeloraClient.ServiceError"; }
    std::int64_t errorCode() const override { return value_; }
    std::optional<std::string> errorDescription() const override;

    friend bool operator==(const ServiceError& a, const ServiceError& b) {
        return a.value_ == b.value_ && a.text_ == b.text_;
    }

private:
    Case value_;
    std::string text_;
};

}  // namespace velora

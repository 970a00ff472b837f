#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"

namespace velora {

// Failures of configuring and starting the core. The user text is rendered in the interface
// language each time it is read; a detail is inserted as the raiser rendered it.
class CoreError : public std::exception, public LocalizedError, public CodedError {
public:
    enum Case {
        unsupported,        // with a detail
        probeFailed,        // with a detail
        systemProbeFailed,  // with a detail
        systemProxy,
        invalidNode,
        missingCore,
        configuration,
        authorization,
        startup,
        probe,
        systemProbe,
        stopping,
    };

    explicit CoreError(Case value, std::string detail = {}) : value_(value), detail_(std::move(detail)) {}

    Case value() const { return value_; }
    const std::string& detail() const { return detail_; }

    const char* what() const noexcept override;
    std::string errorDomain() const override { return "VeloraClient.CoreError"; }
    std::int64_t errorCode() const override { return value_; }
    std::optional<std::string> errorDescription() const override;

    friend bool operator==(const CoreError& a, const CoreError& b) {
        return a.value_ == b.value_ && a.detail_ == b.detail_;
    }

private:
    Case value_;
    std::string detail_;
};

}  // namespace velora

/*
 * Declares an exception that carries a single case value, from which its texts, its code and its
 * equality all follow.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"

namespace velora {

// The launch-at-login back-end's failures, each with its user text in the run's language.
class LaunchAtLoginError : public std::exception, public LocalizedError, public CodedError {
public:
    // `errorCode` returns these numbers, from 0 for `installFirst` to 3 for `updateFailed`, so
    // reordering the cases or inserting one changes the reported codes.
    enum Case { installFirst, missingLauncher, readFailed, updateFailed };

    explicit LaunchAtLoginError(Case value) : value_(value) {}
    Case value() const { return value_; }

    const char* what() const noexcept override;
    // Holds a value for every case, since `text` has a fallback.
    std::optional<std::string> errorDescription() const override { return text(); }
    std::string errorDomain() const override { return "VeloraClient.LaunchAtLoginError"; }
    std::int64_t errorCode() const override { return value_; }

    std::string text() const;

    friend bool operator==(const LaunchAtLoginError& a, const LaunchAtLoginError& b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace velora

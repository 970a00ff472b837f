#pragma once

#include <cstdint>
#include <string>

namespace velora {

// Mixed into the application's error types so that diagnostic events can name an error by a
// stable domain and code ("DiagnosticLog.ReadError:1") without carrying any of its text.
class CodedError {
public:
    virtual ~CodedError() = default;
    virtual std::string errorDomain() const = 0;
    virtual std::int64_t errorCode() const = 0;
};

}  // namespace velora

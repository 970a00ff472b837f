#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"

namespace velora {

// Opens the account's sealed subscription link ("v1." and Base64 of an AES-256-GCM box) into
// the HTTPS address it holds. Pure: the key text is checked at every call, never at construction.
class EnlinkDecoder {
public:
    class Failure : public std::exception, public CodedError {
    public:
        enum Case { invalidFormat, authentication, invalidURL };
        explicit Failure(Case value) : value_(value) {}
        Case value() const { return value_; }
        const char* what() const noexcept override;
        std::string errorDomain() const override { return "VeloraClient.EnlinkDecoder.Failure"; }
        std::int64_t errorCode() const override { return value_; }
        friend bool operator==(const Failure& a, const Failure& b) { return a.value_ == b.value_; }

    private:
        Case value_;
    };

    static constexpr std::size_t maximumBytes = 8'192;

    explicit EnlinkDecoder(std::string keyBase64) : keyBase64_(std::move(keyBase64)) {}

    // The decoder with the build's key.
    static EnlinkDecoder production();

    // The absolute address text; throws Failure.
    std::string decrypt(std::string_view sealed) const;

private:
    std::string keyBase64_;
};

}  // namespace velora

#pragma once

#include <exception>

namespace velora {

// Failures of the socket transport. No case carries a text: callers map them to their own
// messages. Errors of JSON encoding and decoding are not among them; they pass through as the
// JSON library's own exceptions.
class LegacyRPCError : public std::exception {
public:
    enum Case { io, timeout, closed, invalidFrame, identity };

    explicit LegacyRPCError(Case value) : value_(value) {}

    Case value() const { return value_; }
    const char* what() const noexcept override;
    bool operator==(const LegacyRPCError& other) const { return value_ == other.value_; }
    bool operator==(Case value) const { return value_ == value; }

private:
    Case value_;
};

}  // namespace velora

#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velora {

// A document that could not be read, or a value of it that does not have the shape the reader
// asked for. The (domain, code) pairs are the ones diagnostic events name: 4864 for unreadable
// data (malformed text, too deep, too long) and a wrong type, 4865 for a missing key or a null.
class JsonError : public std::runtime_error {
public:
    enum class Kind { dataCorrupted, typeMismatch, keyNotFound, valueNotFound };

    static constexpr const char* errorDomain = "NSCocoaErrorDomain";

    JsonError(Kind kind, const std::string& detail);

    Kind kind() const { return kind_; }
    std::string domain() const { return errorDomain; }
    std::int64_t code() const;

private:
    Kind kind_;
};

}  // namespace velora

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velora {

// The answer to one request: {"value": success flag, "message": text}.
struct LegacyReply {
    // The longest message, in UTF-8 bytes, that the application accepts.
    static constexpr std::size_t maxMessageBytes = 8'192;

    bool value = false;
    std::string message;

    LegacyReply(bool value, std::string message) : value(value), message(std::move(message)) {}

    std::string encode() const;
    // Throws nlohmann::json::exception when either key is missing or of the wrong type, or the text
    // is not JSON. Keys that are not listed are ignored.
    static LegacyReply decode(std::string_view json);

    bool operator==(const LegacyReply&) const = default;
};

}  // namespace velora

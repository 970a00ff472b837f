#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora::xpc {

// The answer to the call with the same id: {"id": integer, "value": boolean, "message": text}.
struct XpcReply {
    std::int64_t id = 0;
    bool value = false;
    std::string message;

    std::string encode() const;
    static std::optional<XpcReply> decode(std::string_view text);
};

}  // namespace velora::xpc

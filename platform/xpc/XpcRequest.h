#pragma once

#include "runtime/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora::xpc {

// One call on the remote object: {"id": integer, "selector": text, "data": standard Base64}.
// "data" carries the call's bytes argument and is left out when the call has none.
struct XpcRequest {
    std::int64_t id = 0;
    std::string selector;
    std::optional<Bytes> data;

    std::string encode() const;
    // No value for text that is not such an object (or nests deeper than the JSON reader allows).
    static std::optional<XpcRequest> decode(std::string_view text);
};

}  // namespace velora::xpc

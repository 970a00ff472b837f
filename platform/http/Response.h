#pragma once

#include <cstddef>

#include "platform/http/Headers.h"
#include "runtime/Bytes.h"

namespace velora::http {

// The final HTTP answer of a transfer. When a redirect is not followed, this is the redirect itself.
struct Response {
    long status = 0;
    Headers headers;
    Bytes body;
    // Body bytes taken from the connection: with SessionConfig::markOversize one more than the cap
    // when the answer was cut off; with keepPrefixOfLongerBody the whole body's length, also of the
    // part not kept.
    std::size_t bytesReceived = 0;
    // The body went past the session's cap and the transfer was stopped there (markOversize).
    bool oversize = false;
};

}  // namespace velora::http

#pragma once

#include "platform/http/Headers.h"
#include "runtime/Bytes.h"

namespace velora::http {

// The final HTTP answer of a transfer. When a redirect is not followed, this is the redirect itself.
struct Response {
    long status = 0;
    Headers headers;
    Bytes body;
};

}  // namespace velora::http

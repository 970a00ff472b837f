#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/http/Headers.h"
#include "runtime/Bytes.h"

namespace velora::http {

struct Request {
    std::string url{};
    std::string method = "GET";
    Headers headers{};
    Bytes body{};
    // This transfer's limits in place of the session's (SessionConfig::requestIdleTimeout and
    // resourceTimeout).
    std::optional<std::chrono::milliseconds> idleTimeout{};
    std::optional<std::chrono::milliseconds> totalTimeout{};
};

}  // namespace velora::http

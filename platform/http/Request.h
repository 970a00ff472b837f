#pragma once

#include <string>

#include "platform/http/Headers.h"
#include "runtime/Bytes.h"

namespace velora::http {

struct Request {
    std::string url{};
    std::string method = "GET";
    Headers headers{};
    Bytes body{};
};

}  // namespace velora::http

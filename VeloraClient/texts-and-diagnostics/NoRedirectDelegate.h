#pragma once

#include <optional>

#include "platform/http/TaskDelegate.h"

namespace velora {

// Refuses every HTTP redirect, so that a transfer ends with the redirect answer itself and no
// request reaches its target. Every session for the service's own endpoints is built with a new
// instance; the caller then treats the 3xx answer as one it does not accept.
class NoRedirectDelegate final : public http::TaskDelegate {
public:
    NoRedirectDelegate() = default;

    std::optional<http::Request> willPerformHTTPRedirection(const http::Response&,
                                                            const http::Request&) const override {
        return std::nullopt;
    }
};

}  // namespace velora

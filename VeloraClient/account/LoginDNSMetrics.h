#pragma once

#include <mutex>
#include <optional>

#include "platform/http/TaskDelegate.h"

namespace velora {

// Made afresh for each login transfer that may take the DNS fallback: tells afterwards whether
// the transfer ended before it had a connection, and refuses every redirect.
class LoginDNSMetrics final : public http::TaskDelegate {
public:
    LoginDNSMetrics() = default;

    // False until the transfer's metrics have arrived.
    bool timedOutBeforeConnection() const;

    void didFinishCollecting(const http::TaskMetrics& metrics) const override;
    std::optional<http::Request> willPerformHTTPRedirection(const http::Response&,
                                                            const http::Request&) const override {
        return std::nullopt;
    }

private:
    mutable std::mutex lock_;
    mutable bool beforeConnection_ = false;
};

}  // namespace velora

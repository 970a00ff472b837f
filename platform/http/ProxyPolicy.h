#pragma once

#include <optional>
#include <string>

namespace velora::http {

// Which proxy a session's transfers go through. Always explicit: the *_proxy environment variables
// are never consulted, so the route of a request does not depend on how the process was started.
class ProxyPolicy {
public:
    static ProxyPolicy direct() { return ProxyPolicy(std::nullopt); }
    // A proxy URL such as "http://127.0.0.1:7890" or "socks5h://127.0.0.1:7891".
    static ProxyPolicy via(std::string proxyURL) { return ProxyPolicy(std::move(proxyURL)); }

    const std::optional<std::string>& proxyURL() const { return proxyURL_; }

private:
    explicit ProxyPolicy(std::optional<std::string> url) : proxyURL_(std::move(url)) {}
    std::optional<std::string> proxyURL_;
};

}  // namespace velora::http

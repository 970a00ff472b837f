#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora::testing {

// A request as the loopback server received it.
struct RecordedRequest {
    std::string method{};
    std::string target{};  // path and query as written on the request line
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::string peer{};  // the client's IPv4 address

    // The first field of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

}  // namespace velora::testing

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velora::url {

// The components of a URL as written (nothing decoded or normalised). An absent component is
// nullopt; a present one may be empty: "https://h/?" has an empty query, "https://h/" none.
struct UrlParts {
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // an IP literal keeps its brackets
    std::optional<std::int64_t> port;
    std::string path;  // may be empty
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

}  // namespace velora::url

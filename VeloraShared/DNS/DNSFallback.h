#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VeloraShared/DNS/DNSBackupEndpoint.h"

// The DNS relay inbounds and the whole "dns" section of the core configuration: each scope
// ("node" for the proxy server's own name, "site" for websites) tries plain UDP first, then each
// DNS-over-HTTPS backup, and answers SERVFAIL when none of them gave an answer.
namespace velora::DNSFallback {

inline constexpr std::string_view nodeInbound = "node-dns";
inline constexpr std::string_view siteInbound = "site-dns";
inline constexpr std::string_view nodeResolver = "node-bootstrap";
inline constexpr std::string_view siteResolver = "bootstrap";

// The loopback relay inbound for `tag`: exactly "type", "tag", "listen", "listen_port", "network".
nlohmann::json relay(std::string_view tag, std::int64_t port);

// The "dns" section: 5 + 2k servers and 6k + 8 generated rules for k backups, then
// `websiteRules` unchanged. Checks nothing.
nlohmann::json configuration(std::int64_t nodePort, std::int64_t sitePort,
                             const std::vector<DNSBackupEndpoint>& backups,
                             const std::vector<nlohmann::json>& websiteRules, bool automatic);

// Returns when `dns` is exactly the section `configuration` makes from these arguments and the
// 1...4 "node-doh-" servers found in it; throws ConfigurationPolicy::Invalid otherwise.
void validate(const nlohmann::json& dns, std::int64_t nodePort, std::int64_t sitePort,
              const std::vector<nlohmann::json>& websiteRules, bool automatic);

}  // namespace velora::DNSFallback

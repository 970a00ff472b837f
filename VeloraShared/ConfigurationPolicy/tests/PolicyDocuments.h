#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace velora::testing {

// Core configurations shaped like the application's builder writes them.
struct PolicyDocumentOptions {
    bool fallback = true;
    std::size_t backups = 1;  // fallback format: DoH backups in the "dns" section
    bool tun = false;
    bool authenticated = true;  // one user on the local proxy, else none
    std::string final = "proxy";
};

nlohmann::json policyDocument(const PolicyDocumentOptions& options = {});

// Rewrites the "dns" section of a fallback document from its current relays and route rules,
// so a test can change a route rule without also tripping the exact "dns" comparison.
void regenerateFallbackDNS(nlohmann::json& document, std::size_t backups = 1);

}  // namespace velora::testing

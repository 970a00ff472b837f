// Feeds arbitrary bytes to the subscription parser as a downloaded document: it must never fail,
// number the nodes without gaps, keep only trimmed lines of a known scheme, and give the same
// nodes again when their links are parsed back (as the cached node list is at start-up).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "VeloraClient/account/SubscriptionParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto nodes = SubscriptionParser::parse(text);
    std::string rejoined;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& node = nodes[i];
        if (node.id != static_cast<std::int64_t>(i)) std::abort();
        if (node.uri.find("://") == std::string::npos || node.name.empty()) std::abort();
        if (node.protocolName != "SS" && node.protocolName != "VLESS" && node.protocolName != "VMess" &&
            node.protocolName != "Hy2" && node.protocolName != "AnyTLS") {
            std::abort();
        }
        rejoined += node.uri;
        rejoined += '\n';
    }
    if (!nodes.empty() && SubscriptionParser::parse(rejoined) != nodes) std::abort();
    (void)SubscriptionParser::decodeBase64(text);
    return 0;
}

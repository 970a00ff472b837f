/*
 * Turns a parsed configuration into the facts a start needs, in up to three passes over the
 * inbounds and a look at the DNS servers. The tunnel pass must finish first, because a tun inbound
 * anywhere in the list rules out a proxy port. A missing key or a value of the wrong type counts
 * as absent and leaves its field at the default.
 */
#include "VeloraHelper/CoreStartPlan.h"

#include "VeloraShared/DNS/DNSFallback.h"

namespace velora {
namespace {

// The pointer leads into `object` itself, so it is good only while the document lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool hasText(const nlohmann::json& object, const char* key, std::string_view text) {
    const auto* value = member(object, key);
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// An empty array passes; the check on "users" below relies on that.
bool isArrayOfObjects(const nlohmann::json* value) {
    if (!value || !value->is_array()) return false;
    for (const auto& element : *value)
        if (!element.is_object()) return false;
    return true;
}

}  // namespace

CoreStartPlan CoreStartPlan::of(const nlohmann::json& document) {
    CoreStartPlan plan;
    static const nlohmann::json none = nlohmann::json::array();
    const auto* found = member(document, "inbounds");
    const nlohmann::json& inbounds = found && found->is_array() ? *found : none;

    for (const auto& inbound : inbounds)
        if (hasText(inbound, "type", "tun")) plan.tunnel = true;

    if (!plan.tunnel) {
        for (const auto& inbound : inbounds) {
            if (!hasText(inbound, "type", "mixed")) continue;
            const auto* users = member(inbound, "users");
            const auto* port = member(inbound, "listen_port");
            // "users" must be present and empty: with `[]` and port 2080 the proxy port is 2080,
            // while a missing key or one listed user leaves it unset.
            if (isArrayOfObjects(users) && users->empty() && port && port->is_number_integer())
                plan.proxyPort = port->get<std::int64_t>();
            break;  // the first mixed inbound decides
        }
    }

    for (const auto& inbound : inbounds) {
        const auto* port = member(inbound, "listen_port");
        if (!port || !port->is_number_integer()) continue;
        // The type is tested before the tag, so a mixed inbound is "proxy" whatever its tag.
        std::string role = hasText(inbound, "type", "mixed")                   ? "proxy"
                           : hasText(inbound, "tag", DNSFallback::nodeInbound) ? "node-dns"
                                                                               : "site-dns";
        plan.listeners.push_back({std::move(role), port->get<std::int64_t>()});
    }

    const auto* dns = member(document, "dns");
    const auto* servers = dns && dns->is_object() ? member(*dns, "servers") : nullptr;
    if (isArrayOfObjects(servers)) {
        // One match copies the whole list, not just the matching server.
        for (const auto& server : *servers)
            if (hasText(server, "tag", DNSFallback::nodeResolver)) plan.dnsServers = *servers;
    }
    return plan;
}

}  // namespace velora

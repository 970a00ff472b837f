/*
 * Turns a host, port and path, or an https URL, into a checked DNS endpoint, giving nullopt when a
 * check fails. The URL overload takes the text apart and hands the pieces to the three-part
 * overload, so both forms obey the same limits. The default list is built through the URL form as
 * well.
 */
#include "VeloraShared/DNS/DNSBackupEndpoint.h"

#include <arpa/inet.h>

#include "VeloraShared/DNS/DNSResolverAddresses.h"
#include "platform/url/Url.h"

namespace velora {
namespace {

constexpr std::int64_t kDefaultHttpsPort = 443;
constexpr std::string_view kDefaultPath = "/dns-query";
constexpr std::size_t kMaximumPathBytes = 256;

bool isIpLiteral(const std::string& host) {
    // Sized for the larger IPv6 result, so one buffer serves both calls.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

bool validPath(std::string_view path) {
    if (!path.starts_with('/') || path.size() > kMaximumPathBytes) return false;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Accepts printable ASCII without the space. A '?' or '#' would begin a query or fragment
        // when the path is placed in a URL.
        if (byte < 0x21 || byte > 0x7E || c == '#' || c == '?') return false;
    }
    return true;
}

std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::optional<DNSBackupEndpoint> DNSBackupEndpoint::make(std::string_view host, std::int64_t port,
                                                         std::string_view path) {
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    std::string hostText(host);
    if (!isIpLiteral(hostText)) return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;
    if (!validPath(path)) return std::nullopt;
    return DNSBackupEndpoint(std::move(hostText), port, std::string(path));
}

std::optional<DNSBackupEndpoint> DNSBackupEndpoint::make(std::string_view text) {
    const auto parts = url::parse(text);
    if (!parts) return std::nullopt;
    if (!parts->scheme || lowercased(*parts->scheme) != "https") return std::nullopt;
    if (!parts->host) return std::nullopt;
    std::string_view host = *parts->host;
    // inet_pton rejects brackets, so "[2620:fe::fe]" must become "2620:fe::fe" before validation.
    const auto isBracket = [](char c) { return c == '[' || c == ']'; };
    while (!host.empty() && isBracket(host.front())) host.remove_prefix(1);
    while (!host.empty() && isBracket(host.back())) host.remove_suffix(1);
    if (parts->user || parts->password || parts->query || parts->fragment) return std::nullopt;
    const std::int64_t port = parts->port.value_or(kDefaultHttpsPort);
    const std::string_view path = parts->path.empty() ? kDefaultPath : std::string_view(parts->path);
    return make(host, port, path);
}

const std::vector<DNSBackupEndpoint>& DNSBackupEndpoint::defaults() {
    // Built once, on the first call. An address that make rejects is left out, so the list can be
    // shorter than two.
    static const std::vector<DNSBackupEndpoint> endpoints = [] {
        std::vector<DNSBackupEndpoint> list;
        for (const std::string_view address : {DNSResolverAddresses::primary(), DNSResolverAddresses::secondary()}) {
            if (auto endpoint = make("https://" + std::string(address) + std::string(kDefaultPath))) {
                list.push_back(std::move(*endpoint));
            }
        }
        return list;
    }();
    return endpoints;
}

}  // namespace velora

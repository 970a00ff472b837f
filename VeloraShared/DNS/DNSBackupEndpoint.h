#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// One DNS-over-HTTPS backup resolver: an IP literal (never a host name), a port and a path.
// Every value that exists is valid; the two `make` functions refuse input by giving no value.
class DNSBackupEndpoint {
public:
    static constexpr std::size_t maximumCount = 4;

    // From URL text: "https" (any case), an IP host (brackets stripped), no user, password, query
    // or fragment (presence counts), the port or 443, the written path or "/dns-query" when empty.
    static std::optional<DNSBackupEndpoint> make(std::string_view url);

    // From parts: an IPv4 or IPv6 literal without brackets, a port in 1...65535, a path starting
    // with "/" of at most 256 bytes, each byte in 0x21...0x7E except "#" and "?".
    static std::optional<DNSBackupEndpoint> make(std::string_view host, std::int64_t port, std::string_view path);

    // The two built-in backups, made once.
    static const std::vector<DNSBackupEndpoint>& defaults();

    const std::string& host() const { return host_; }
    std::int64_t port() const { return port_; }
    const std::string& path() const { return path_; }

    // Byte for byte: two spellings of one IPv6 address are two endpoints.
    friend bool operator==(const DNSBackupEndpoint&, const DNSBackupEndpoint&) = default;

private:
    DNSBackupEndpoint(std::string host, std::int64_t port, std::string path)
        : host_(std::move(host)), port_(port), path_(std::move(path)) {}

    std::string host_;
    std::int64_t port_;
    std::string path_;
};

}  // namespace velora

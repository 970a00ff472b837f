#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/Bytes.h"

namespace velora {

// Turns the core's standard error, chunk by chunk, into records of failed DNS resolver attempts
// of the generated fallback chains. One per core run; not for concurrent use. Memory stays
// bounded whatever the core writes: lines over 8,192 bytes are dropped, at most 512 context ids
// with 16 pending servers each are remembered.
class DNSFailureLog {
public:
    struct Failure {
        std::string scope;      // "node" or "site"
        std::string resolver;   // "host:port", an IPv6 host in brackets
        std::string transport;  // "udp" or "https"
        std::string stage;      // "resolver-hostname", "tcp-connect", "tls" or "dns-query"
        std::string reason;     // "dns-response-error", "timeout" or "failed"

        friend bool operator==(const Failure&, const Failure&) = default;
    };

    static constexpr std::size_t maximumLineBytes = 8192;
    static constexpr std::size_t maximumPendingIds = 512;
    static constexpr std::size_t maximumTagsPerId = 16;

    // `servers`: the "servers" array of the "dns" section; its UDP and DoH chain servers are
    // watched, everything else is ignored.
    explicit DNSFailureLog(const nlohmann::json& servers);

    // The failures completed by this chunk, in line order.
    std::vector<Failure> consume(ByteView chunk);

    // "host:port", with an IPv6 host (one holding ":") put in brackets exactly once.
    static std::string address(std::string_view host, std::int64_t port);

private:
    std::optional<Failure> process(std::string_view line);

    std::unordered_map<std::string, std::string> resolvers_;
    std::unordered_map<std::string, std::vector<std::string>> pending_;
    std::string buffer_;
    bool discardingLine_ = false;
};

}  // namespace velora

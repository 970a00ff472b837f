#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora::netconfig {

// A numeric IPv4 or IPv6 address, as the kernel's routing table and the resolver services take it.
struct IPAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};

    // The numeric text of an address; none for anything else (names, scoped addresses, prefixes).
    static std::optional<IPAddress> parse(std::string_view text);
    // From the bytes of an address of `family` (4 or 16 of them); none for another size.
    static std::optional<IPAddress> fromBytes(int family, const std::uint8_t* data, std::size_t size);

    std::size_t size() const;
    std::string text() const;
    bool isLoopback() const;
    // 169.254.0.0/16 or fe80::/10: reached on one link only, never routed elsewhere.
    bool isLinkLocal() const;

    bool operator==(const IPAddress&) const = default;
};

}  // namespace velora::netconfig

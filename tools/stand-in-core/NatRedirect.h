#pragma once

#include <cstdint>
#include <string>

namespace velora::standin {

// The transparent redirect of a core in TUN mode: every TCP connection this namespace opens to a
// non-loopback IPv4 address goes to `port` on the loopback instead, unless the socket carries
// `bypassMark` (the core's own dials). Built as an nftables table spoken to the kernel directly
// over netlink, since the machines that run the tests have no netfilter tools.
class NatRedirect {
public:
    static constexpr const char* tableName = "velora_stand_in";

    // Installs the table; throws std::runtime_error with the kernel's reason when it refuses.
    NatRedirect(std::uint16_t port, std::uint32_t bypassMark);
    // Removes the table again.
    ~NatRedirect();
    NatRedirect(const NatRedirect&) = delete;
    NatRedirect& operator=(const NatRedirect&) = delete;
};

}  // namespace velora::standin

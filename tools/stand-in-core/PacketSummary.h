#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velora::standin {

// One line for a packet read from the tunnel device, naming where it was sent: "udp 10.77.0.1:53",
// "tcp [fd77::1]:443", or the protocol's number and the address for the rest ("ip 1 10.77.0.1");
// "?" for what is no IP packet.
std::string packetSummary(const std::uint8_t* packet, std::size_t size);

}  // namespace velora::standin

/*
 * Reads just enough of an IP header to name a packet's destination: the version nibble and a
 * minimum length pick IPv4 or IPv6, and TCP and UDP get a port when its bytes are there.
 */
#include "tools/stand-in-core/PacketSummary.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace velora::standin {
namespace {

std::string addressText(int family, const std::uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN] = "?";
    ::inet_ntop(family, bytes, text, sizeof text);
    return family == AF_INET6 ? "[" + std::string(text) + "]" : text;
}

}  // namespace

std::string packetSummary(const std::uint8_t* packet, std::size_t size) {
    if (size < 1) return "?";
    int family = 0;
    std::size_t header = 0;
    int protocol = 0;
    const std::uint8_t* destination = nullptr;
    if (packet[0] >> 4 == 4 && size >= 20) {
        family = AF_INET;
        // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and IPv4 options push
        // the ports further back.
        header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
        protocol = packet[9];
        destination = packet + 16;
    } else if (packet[0] >> 4 == 6 && size >= 40) {
        family = AF_INET6;
        header = 40;  // what follows extension headers is not looked for
        protocol = packet[6];
        destination = packet + 24;
    } else {
        return "?";
    }
    const std::string address = addressText(family, destination);
    if ((protocol == 6 || protocol == 17) && size >= header + 4) {
        // Big-endian, in the same place for TCP and UDP: bytes 0x01 0xbb give 256 + 187 = 443.
        const unsigned port = static_cast<unsigned>(packet[header + 2]) << 8 | packet[header + 3];
        return (protocol == 6 ? "tcp " : "udp ") + address + ":" + std::to_string(port);
    }
    return "ip " + std::to_string(protocol) + " " + address;
}

}  // namespace velora::standin

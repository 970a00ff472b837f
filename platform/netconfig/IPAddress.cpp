/*
 * Turns numeric text or raw bytes into a family and an array in network order, and back. The
 * family decides how the bytes are read.
 */
#include "platform/netconfig/IPAddress.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace velora::netconfig {

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
    // INET6_ADDRSTRLEN counts the closing nul, so the longest text tried has 45 characters.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string copy(text);
    IPAddress address;
    for (int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, copy.c_str(), address.bytes.data()) == 1) {
            address.family = family;
            return address;
        }
    }
    return std::nullopt;
}

std::optional<IPAddress> IPAddress::fromBytes(int family, const std::uint8_t* data, std::size_t size) {
    if ((family == AF_INET && size != 4) || (family == AF_INET6 && size != 16) ||
        (family != AF_INET && family != AF_INET6))
        return std::nullopt;
    IPAddress address;
    address.family = family;
    // IPv4 leaves the last twelve bytes zero; equality compares all sixteen.
    std::copy_n(data, size, address.bytes.begin());
    return address;
}

std::size_t IPAddress::size() const {
    return family == AF_INET ? 4 : 16;
}

std::string IPAddress::text() const {
    char text[INET6_ADDRSTRLEN] = {};
    // A default address, of family 0, fails here and gives an empty text.
    if (!::inet_ntop(family, bytes.data(), text, sizeof text)) return {};
    return text;
}

bool IPAddress::isLoopback() const {
    if (family == AF_INET) return bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == loopback;
}

bool IPAddress::isLinkLocal() const {
    if (family == AF_INET) return bytes[0] == 169 && bytes[1] == 254;
    // The mask keeps the top two bits of the second byte: febf passes (0xbf gives 0x80), fec0 does
    // not.
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

}  // namespace velora::netconfig

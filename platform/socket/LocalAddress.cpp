/*
 * Converts between filesystem paths and local socket addresses, giving nothing where no path can
 * be expressed.
 */
#include "platform/socket/LocalAddress.h"

#include <sys/socket.h>

#include <cstring>

namespace velora::socket {

std::optional<sockaddr_un> localAddress(std::string_view path) {
    // A zero byte inside would end the name early, and a leading one would make it abstract.
    if (path.find('\0') != std::string_view::npos || path.size() > maxLocalPathBytes) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

std::optional<std::string> peerPath(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX) {
        return std::nullopt;
    }
    // An unnamed peer reports only the family's 2 bytes, so field is 0 and the path empty.
    const std::size_t field = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    const std::string_view path(address.sun_path, ::strnlen(address.sun_path, field));
    if (path.empty()) return std::nullopt;  // unnamed, or an abstract address
    return std::string(path);
}

}  // namespace velora::socket

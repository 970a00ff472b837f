#pragma once

#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velora::socket {

// The longest socket path accepted, in bytes: the path and its terminating zero byte must fit the
// 104-byte path field of the smallest local socket address in use.
inline constexpr std::size_t maxLocalPathBytes = 103;

// The address of a local socket at `path`; no value when the path holds a zero byte or is longer
// than maxLocalPathBytes.
std::optional<sockaddr_un> localAddress(std::string_view path);

// The path the peer of a connected local socket is bound to; no value for an unnamed peer.
std::optional<std::string> peerPath(int fd);

}  // namespace velora::socket

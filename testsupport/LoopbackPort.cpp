/*
 * Finds a run of free loopback ports by drawing random starting points and binding each port in
 * turn, giving up after 1000 draws.
 */
#include "testsupport/LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

namespace velora::testing {
namespace {

// The lowest port of the kernel's ephemeral range (32768 by default).
int ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // A very low or unreadable range start would leave few or no ports above 10000 to draw from,
    // so the default stands in.
    if (!(range >> low) || low <= 12000) return 32768;
    return low;
}

// The port is released again before this returns, so the answer describes only that moment.
bool bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

int freeLoopbackPort(int span) {
    static thread_local std::mt19937 draw{std::random_device{}()};
    // Both bounds are inclusive: with a low of 32768 and a span of 3 the highest start is 32765,
    // and the run ends at 32767.
    std::uniform_int_distribution<int> ports(10000, ephemeralLow() - span);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = ports(draw);
        bool free = true;
        for (int next = port; free && next < port + span; ++next) free = bindable(next);
        if (free) return port;
    }
    throw std::system_error(EADDRINUSE, std::generic_category(), "bind to a loopback port");
}

}  // namespace velora::testing

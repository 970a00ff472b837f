#include "tools/stand-in-core/Forwarder.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <thread>

namespace velora::standin {
namespace {

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Copies both ways until both directions have ended.
void relay(int a, int b) {
    std::array<bool, 2> open{true, true};
    std::array<char, 16384> buffer;
    while (open[0] || open[1]) {
        pollfd entries[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                             {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
        if (::poll(entries, 2, 60'000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int from = i == 0 ? a : b, to = i == 0 ? b : a;
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                open[i] = false;
                ::shutdown(to, SHUT_WR);
            } else if (!sendAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                return;
            }
        }
    }
}

// A TCP connection to `target` from `source`, past the tunnel's redirect and routes.
UniqueFd dial(const std::string& source, const sockaddr_in& target) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    const int mark = Forwarder::bypassMark;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return {};
    return fd;
}

std::optional<sockaddr_in> resolve(const NameLookup& lookup, const std::string& host, const std::string& port) {
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number <= 0 || number > 65535) return std::nullopt;
    const auto address = lookup.resolve(host);
    if (!address) return std::nullopt;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(number));
    target.sin_addr = *address;
    return target;
}

// "CONNECT host:port HTTP/1.1" and its header fields, up to the empty line; the target or none.
std::optional<sockaddr_in> readConnect(int fd, const NameLookup& lookup) {
    std::string request;
    char c;
    while (request.size() < 8192 && !request.ends_with("\r\n\r\n")) {
        if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
        request.push_back(c);
    }
    if (!request.starts_with("CONNECT ")) return std::nullopt;
    const auto end = request.find(' ', 8);
    const std::string authority = request.substr(8, end - 8);
    const auto colon = authority.rfind(':');
    if (end == std::string::npos || colon == std::string::npos) return std::nullopt;
    std::string host = authority.substr(0, colon);
    if (host.starts_with('[')) return std::nullopt;  // the lab's pages are IPv4
    return resolve(lookup, host, authority.substr(colon + 1));
}

}  // namespace

void Forwarder::serveProxy(UniqueFd client) const {
    std::thread([source = source_, lookup = lookup_, client = std::move(client)] {
        timeval limit{10, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const auto target = readConnect(client.get(), lookup);
        UniqueFd upstream = target ? dial(source, *target) : UniqueFd();
        if (!upstream) {
            sendAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        timeval none{0, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        if (sendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) relay(client.get(), upstream.get());
    }).detach();
}

void Forwarder::serveRedirected(UniqueFd client) const {
    std::thread([source = source_, client = std::move(client)] {
        sockaddr_in original{};
        socklen_t length = sizeof original;
        if (::getsockopt(client.get(), SOL_IP, SO_ORIGINAL_DST, &original, &length) != 0) return;
        UniqueFd upstream = dial(source, original);
        if (upstream) relay(client.get(), upstream.get());
    }).detach();
}

}  // namespace velora::standin

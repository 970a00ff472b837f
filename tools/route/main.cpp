// route -n get [-inet6] <address>: names the interface the kernel would send a packet to the
// address through, asked over rtnetlink. Prints a short report whose "interface:" line carries the
// name; exits 1 when there is no route, 64 for bad arguments.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include "runtime/UniqueFd.h"

namespace {

using velora::UniqueFd;

constexpr int usageStatus = 64;

struct RouteAnswer {
    std::optional<std::string> interface;
    std::optional<std::string> gateway;
};

int usage() {
    std::fputs("usage: route -n get [-inet6] address\n", stderr);
    return usageStatus;
}

std::string addressText(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes, text, sizeof text)) return {};
    return text;
}

// Asks the kernel; sets `error` to the errno of a refusal.
std::optional<RouteAnswer> lookUp(int family, const unsigned char* address, std::size_t length, int& error) {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.get() < 0) {
        error = errno;
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(family);
    request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), address, length);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        error = errno;
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[16384];
    ssize_t received;
    do {
        received = ::recv(socket.get(), buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        error = errno;
        return std::nullopt;
    }
    // Signed and wider than the header's 32-bit length: NLMSG_OK compares the two without a sign
    // change, and NLMSG_NEXT past the end makes it negative.
    ssize_t remaining = received;
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            auto* failure = static_cast<nlmsgerr*>(NLMSG_DATA(message));
            error = failure->error == 0 ? ENOENT : -failure->error;
            return std::nullopt;
        }
        if (message->nlmsg_type != RTM_NEWROUTE) continue;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
        RouteAnswer answer;
        int attributesLength = static_cast<int>(RTM_PAYLOAD(message));
        for (auto* item = RTM_RTA(route); RTA_OK(item, attributesLength); item = RTA_NEXT(item, attributesLength)) {
            if (item->rta_type == RTA_OIF && RTA_PAYLOAD(item) >= sizeof(int)) {
                int index = 0;
                std::memcpy(&index, RTA_DATA(item), sizeof index);
                char name[IF_NAMESIZE] = {};
                if (::if_indextoname(static_cast<unsigned>(index), name)) answer.interface = name;
            } else if (item->rta_type == RTA_GATEWAY && RTA_PAYLOAD(item) >= length) {
                answer.gateway = addressText(family, RTA_DATA(item));
            }
        }
        if (!answer.interface) {
            error = ENETUNREACH;
            return std::nullopt;
        }
        return answer;
    }
    error = EPROTO;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 || std::string_view(argv[1]) != "-n" || std::string_view(argv[2]) != "get") return usage();
    bool inet6 = argc == 5;
    if (inet6 && std::string_view(argv[3]) != "-inet6") return usage();
    const char* destination = argv[argc - 1];
    int family = inet6 ? AF_INET6 : AF_INET;
    unsigned char address[16] = {};
    if (::inet_pton(family, destination, address) != 1) {
        std::fprintf(stderr, "route: bad address: %s\n", destination);
        return usageStatus;
    }
    int error = 0;
    auto answer = lookUp(family, address, inet6 ? 16 : 4, error);
    if (!answer) {
        std::fprintf(stderr, "route: writing to routing socket: %s\n", std::strerror(error));
        return 1;
    }
    std::printf("   route to: %s\n", destination);
    std::printf("destination: %s\n", destination);
    if (answer->gateway) std::printf("    gateway: %s\n", answer->gateway->c_str());
    std::printf("  interface: %s\n", answer->interface->c_str());
    return 0;
}

/*
 * Asks the kernel over rtnetlink about addresses, links and routes, and adds or removes routes to
 * single hosts. A call fills a fixed-size Request, its attributes after the family's message, and
 * passes it to exchange, which opens a socket of its own, sends, and runs a callback on the
 * answers until the kernel is done. No state outlives a call. The kernel's refusal comes back as
 * an errno value, which the callers turn into false, none or an exception; a failing socket call
 * throws through fail, and removeHostRoute alone catches that.
 */
#include "platform/netconfig/RouteTable.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "runtime/UniqueFd.h"

namespace velora::netconfig::RouteTable {
namespace {

// One request, built in place: the header, the family's message and its attributes.
class Request {
public:
    Request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t size) {
        header()->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
        header()->nlmsg_type = type;
        header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        // A constant is enough: exchange uses a new socket for each request, so no answer to an
        // earlier one can turn up.
        header()->nlmsg_seq = 1;
        std::memcpy(NLMSG_DATA(header()), body, size);
    }

    // Appends one attribute at the next aligned offset and grows the message's length by its
    // padded size. An IPv4 host route starts at 16 + 12 = 28 bytes, and its two 4-byte attributes
    // take it to 36 and then 44. The caller has to stay within the buffer; the largest request
    // here, an IPv6 host route, takes 56.
    void add(std::uint16_t type, const void* data, std::size_t size) {
        auto* attribute = reinterpret_cast<rtattr*>(buffer_ + NLMSG_ALIGN(header()->nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        header()->nlmsg_len =
            static_cast<std::uint32_t>(NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attribute->rta_len));
    }

    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_); }

private:
    // Zeroed, so that padding between attributes goes out as zeros.
    alignas(nlmsghdr) char buffer_[256] = {};
};

// Reads errno, so it must directly follow the call that failed, or errno must be set first, as
// linkHolding does.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd openSocket() {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) fail("rtnetlink socket");
    // Two seconds for each receive, not for the whole exchange; when they run out, recv fails and
    // exchange throws.
    timeval deadline{2, 0};
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline) != 0)
        fail("rtnetlink deadline");
    return socket;
}

// Sends the request and hands every answer message to `each` until the kernel is done: the errno
// of its acknowledgement (0 for success, also for a dump or a single answer without one).
int exchange(Request& request, const std::function<void(const nlmsghdr&)>& each) {
    UniqueFd socket = openSocket();
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), request.header(), request.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        fail("rtnetlink request");
    // NLM_F_DUMP is two bits, and NLM_F_EXCL has the value of one of them, so a test for nonzero
    // would take addHostRoute's request for a dump.
    const bool dump = (request.header()->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    const bool acknowledged = (request.header()->nlmsg_flags & NLM_F_ACK) != 0;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t received;
        do {
            received = ::recv(socket.get(), buffer, sizeof buffer, 0);
        } while (received < 0 && errno == EINTR);
        if (received < 0) fail("rtnetlink answer");
        // Signed and wider than the header's 32-bit length: NLMSG_OK compares the two without a sign
        // change, and NLMSG_NEXT past the end makes it negative.
        ssize_t remaining = received;
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_type == NLMSG_DONE) return 0;
            // The kernel sends errno negated: -EEXIST (-17) comes back as 17, and an
            // acknowledgement's 0 stays 0.
            if (message->nlmsg_type == NLMSG_ERROR) return -static_cast<nlmsgerr*>(NLMSG_DATA(message))->error;
            each(*message);
            // A single answer has no closing message, so another receive would only wait out the
            // deadline.
            if (!dump && !acknowledged) return 0;
        }
    }
}

template <typename Attributes>
void forEachAttribute(rtattr* first, int length, Attributes each) {
    for (auto* item = first; RTA_OK(item, length); item = RTA_NEXT(item, length)) each(*item);
}

// Adding and removing build the same destination, table, protocol and link here, so a removal
// matches what an addition made. The prefix covers the whole address: 4 bytes give 32, 16 give
// 128.
bool changeHostRoute(std::uint16_t type, std::uint16_t flags, const IPAddress& destination, int link) {
    rtmsg route{};
    route.rtm_family = static_cast<unsigned char>(destination.family);
    route.rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
    route.rtm_table = RT_TABLE_MAIN;
    // Ours alone: a removal matches the protocol too, so it never takes a route someone else made.
    route.rtm_protocol = RTPROT_STATIC;
    // The IPv4 route names no gateway, so its destination counts as directly on the link.
    if (type == RTM_DELROUTE)
        route.rtm_scope = RT_SCOPE_NOWHERE;  // any scope
    else
        route.rtm_scope = destination.family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    route.rtm_type = RTN_UNICAST;
    Request request(type, static_cast<std::uint16_t>(NLM_F_ACK | flags), &route, sizeof route);
    request.add(RTA_DST, destination.bytes.data(), destination.size());
    request.add(RTA_OIF, &link, sizeof link);
    return exchange(request, [](const nlmsghdr&) {}) == 0;
}

}  // namespace

std::optional<int> linkHolding(const IPAddress& address) {
    ifaddrmsg query{};
    query.ifa_family = static_cast<unsigned char>(address.family);
    Request request(RTM_GETADDR, NLM_F_DUMP, &query, sizeof query);
    std::optional<int> found;
    const int error = exchange(request, [&](const nlmsghdr& message) {
        // The first match stays; later messages are still read up to the dump's end.
        if (message.nlmsg_type != RTM_NEWADDR || found) return;
        auto* entry = static_cast<ifaddrmsg*>(NLMSG_DATA(&message));
        forEachAttribute(IFA_RTA(entry), static_cast<int>(IFA_PAYLOAD(&message)), [&](const rtattr& item) {
            if (item.rta_type != IFA_LOCAL && item.rta_type != IFA_ADDRESS) return;
            auto held = IPAddress::fromBytes(entry->ifa_family, static_cast<const std::uint8_t*>(RTA_DATA(&item)),
                                             RTA_PAYLOAD(&item));
            if (held == address) found = static_cast<int>(entry->ifa_index);
        });
    });
    if (error != 0) {
        // exchange returns the kernel's error without setting errno, where fail looks for it.
        errno = error;
        fail("rtnetlink addresses");
    }
    return found;
}

bool linkIsUp(int link) {
    ifinfomsg query{};
    query.ifi_family = AF_UNSPEC;
    query.ifi_index = link;
    Request request(RTM_GETLINK, 0, &query, sizeof query);
    bool up = false;
    const int error = exchange(request, [&](const nlmsghdr& message) {
        if (message.nlmsg_type == RTM_NEWLINK)
            up = (static_cast<ifinfomsg*>(NLMSG_DATA(&message))->ifi_flags & IFF_UP) != 0;
    });
    // An index the kernel does not know counts as down; a failing socket call still throws.
    return error == 0 && up;
}

// Not a dump but a lookup: the kernel picks the route for this one address and answers with it. An
// answer that names no output link also gives none.
std::optional<int> outputLink(const IPAddress& destination) {
    rtmsg query{};
    query.rtm_family = static_cast<unsigned char>(destination.family);
    query.rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
    Request request(RTM_GETROUTE, 0, &query, sizeof query);
    request.add(RTA_DST, destination.bytes.data(), destination.size());
    std::optional<int> link;
    const int error = exchange(request, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWROUTE) return;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(&message));
        forEachAttribute(RTM_RTA(route), static_cast<int>(RTM_PAYLOAD(&message)), [&](const rtattr& item) {
            if (item.rta_type == RTA_OIF && RTA_PAYLOAD(&item) >= sizeof(int)) {
                int index = 0;
                std::memcpy(&index, RTA_DATA(&item), sizeof index);
                link = index;
            }
        });
    });
    if (error != 0) return std::nullopt;  // no route: unreachable
    return link;
}

bool addHostRoute(const IPAddress& destination, int link) {
    // NLM_F_EXCL has the kernel refuse with EEXIST when the route is there already, so a true
    // result means this call created it.
    return changeHostRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, destination, link);
}

bool removeHostRoute(const IPAddress& destination, int link) noexcept {
    try {
        return changeHostRoute(RTM_DELROUTE, 0, destination, link);
    } catch (const std::system_error&) {
        // False here means the kernel could not be asked, so the route may still exist.
        return false;
    }
}

}  // namespace velora::netconfig::RouteTable

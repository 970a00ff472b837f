#include "tools/stand-in-core/NatRedirect.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "runtime/UniqueFd.h"

namespace velora::standin {
namespace {

// One netlink message under construction; attributes nest through begin()/end().
class Message {
public:
    Message(std::uint16_t type, std::uint16_t flags, std::uint8_t family, std::uint16_t resource = 0) {
        bytes_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
        auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        auto* generic = reinterpret_cast<nfgenmsg*>(bytes_.data() + NLMSG_HDRLEN);
        generic->nfgen_family = family;
        generic->version = NFNETLINK_V0;
        generic->res_id = htons(resource);
    }

    Message& raw(std::uint16_t type, const void* data, std::size_t length) {
        nlattr attribute{static_cast<std::uint16_t>(NLA_HDRLEN + length), type};
        append(&attribute, sizeof attribute);
        append(data, length);
        bytes_.resize(NLA_ALIGN(bytes_.size()));
        return *this;
    }
    Message& text(std::uint16_t type, const std::string& value) { return raw(type, value.c_str(), value.size() + 1); }
    Message& u32(std::uint16_t type, std::uint32_t value) {
        const std::uint32_t big = htonl(value);
        return raw(type, &big, sizeof big);
    }
    // Register data: {NFTA_DATA_VALUE: bytes}.
    Message& value(std::uint16_t type, const void* data, std::size_t length) {
        begin(type);
        raw(NFTA_DATA_VALUE, data, length);
        return end();
    }
    Message& begin(std::uint16_t type) {
        open_.push_back(bytes_.size());
        nlattr attribute{0, static_cast<std::uint16_t>(type | NLA_F_NESTED)};
        append(&attribute, sizeof attribute);
        return *this;
    }
    Message& end() {
        auto* attribute = reinterpret_cast<nlattr*>(bytes_.data() + open_.back());
        attribute->nla_len = static_cast<std::uint16_t>(bytes_.size() - open_.back());
        open_.pop_back();
        return *this;
    }
    Message& expression(const char* name) {
        begin(NFTA_LIST_ELEM);
        text(NFTA_EXPR_NAME, name);
        return begin(NFTA_EXPR_DATA);
    }
    Message& endExpression() { return end().end(); }

    std::vector<char> finish(std::uint32_t sequence) {
        auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
        header->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
        header->nlmsg_seq = sequence;
        return bytes_;
    }

private:
    void append(const void* data, std::size_t length) {
        const auto* from = static_cast<const char*>(data);
        bytes_.insert(bytes_.end(), from, from + length);
    }

    std::vector<char> bytes_;
    std::vector<std::size_t> open_;
};

constexpr std::uint16_t nftables(int message) {
    return static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | message);
}

// Sends the messages as one transaction and reads one acknowledgement per message.
void transact(std::vector<Message> messages) {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (!socket) throw std::runtime_error(std::string("netfilter netlink: ") + std::strerror(errno));
    std::vector<char> batch;
    std::uint32_t sequence = 1;
    auto add = [&](Message message) {
        auto bytes = message.finish(sequence++);
        batch.insert(batch.end(), bytes.begin(), bytes.end());
    };
    add(Message(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES));
    const std::uint32_t first = sequence;
    for (auto& message : messages) add(std::move(message));
    const std::uint32_t last = sequence;
    add(Message(NFNL_MSG_BATCH_END, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(batch.size()))
        throw std::runtime_error(std::string("netfilter netlink send: ") + std::strerror(errno));

    std::uint32_t acknowledged = 0;
    std::vector<char> buffer(65536);
    while (acknowledged < last - first) {
        const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) throw std::runtime_error("netfilter netlink: no acknowledgement");
        // Signed and wider than the header's 32-bit length: NLMSG_OK compares the two without a sign
        // change, and NLMSG_NEXT past the end makes it negative.
        ssize_t length = got;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type != NLMSG_ERROR) continue;
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            if (error != 0)
                throw std::runtime_error("nftables refused message " + std::to_string(header->nlmsg_seq) + ": " +
                                         std::strerror(error));
            ++acknowledged;
        }
    }
}

}  // namespace

NatRedirect::NatRedirect(std::uint16_t port, std::uint32_t bypassMark) {
    constexpr std::uint16_t create = NLM_F_CREATE | NLM_F_ACK;
    std::vector<Message> messages;
    messages.push_back(Message(nftables(NFT_MSG_NEWTABLE), create, NFPROTO_IPV4));
    messages.back().text(NFTA_TABLE_NAME, tableName);

    messages.push_back(Message(nftables(NFT_MSG_NEWCHAIN), create, NFPROTO_IPV4));
    messages.back()
        .text(NFTA_CHAIN_TABLE, tableName)
        .text(NFTA_CHAIN_NAME, "output")
        .begin(NFTA_CHAIN_HOOK)
        .u32(NFTA_HOOK_HOOKNUM, NF_INET_LOCAL_OUT)
        .u32(NFTA_HOOK_PRIORITY, static_cast<std::uint32_t>(-100))
        .end()
        .text(NFTA_CHAIN_TYPE, "nat");

    // tcp, destination outside 127.0.0.0/8, mark other than the bypass mark: redirect to `port`.
    const std::uint8_t tcp = IPPROTO_TCP;
    const std::uint32_t loopbackMask = htonl(0xff000000), loopbackNet = htonl(0x7f000000), zero = 0;
    const std::uint16_t target = htons(port);
    Message rule(nftables(NFT_MSG_NEWRULE), create | NLM_F_APPEND, NFPROTO_IPV4);
    rule.text(NFTA_RULE_TABLE, tableName).text(NFTA_RULE_CHAIN, "output").begin(NFTA_RULE_EXPRESSIONS);
    rule.expression("meta").u32(NFTA_META_DREG, NFT_REG_1).u32(NFTA_META_KEY, NFT_META_L4PROTO).endExpression();
    rule.expression("cmp")
        .u32(NFTA_CMP_SREG, NFT_REG_1)
        .u32(NFTA_CMP_OP, NFT_CMP_EQ)
        .value(NFTA_CMP_DATA, &tcp, sizeof tcp)
        .endExpression();
    rule.expression("payload")
        .u32(NFTA_PAYLOAD_DREG, NFT_REG_1)
        .u32(NFTA_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER)
        .u32(NFTA_PAYLOAD_OFFSET, 16)
        .u32(NFTA_PAYLOAD_LEN, 4)
        .endExpression();
    rule.expression("bitwise")
        .u32(NFTA_BITWISE_SREG, NFT_REG_1)
        .u32(NFTA_BITWISE_DREG, NFT_REG_1)
        .u32(NFTA_BITWISE_LEN, 4)
        .value(NFTA_BITWISE_MASK, &loopbackMask, 4)
        .value(NFTA_BITWISE_XOR, &zero, 4)
        .endExpression();
    rule.expression("cmp")
        .u32(NFTA_CMP_SREG, NFT_REG_1)
        .u32(NFTA_CMP_OP, NFT_CMP_NEQ)
        .value(NFTA_CMP_DATA, &loopbackNet, 4)
        .endExpression();
    rule.expression("meta").u32(NFTA_META_DREG, NFT_REG_1).u32(NFTA_META_KEY, NFT_META_MARK).endExpression();
    rule.expression("cmp")
        .u32(NFTA_CMP_SREG, NFT_REG_1)
        .u32(NFTA_CMP_OP, NFT_CMP_NEQ)
        .value(NFTA_CMP_DATA, &bypassMark, sizeof bypassMark)  // marks sit in registers in host order
        .endExpression();
    rule.expression("immediate")
        .u32(NFTA_IMMEDIATE_DREG, NFT_REG_1)
        .value(NFTA_IMMEDIATE_DATA, &target, sizeof target)
        .endExpression();
    rule.expression("redir").u32(NFTA_REDIR_REG_PROTO_MIN, NFT_REG_1).endExpression();
    rule.end();
    messages.push_back(std::move(rule));
    transact(std::move(messages));
}

NatRedirect::~NatRedirect() {
    std::vector<Message> messages;
    messages.push_back(Message(nftables(NFT_MSG_DELTABLE), NLM_F_ACK, NFPROTO_IPV4));
    messages.back().text(NFTA_TABLE_NAME, tableName);
    try {
        transact(std::move(messages));
    } catch (const std::exception&) {
        // The namespace's end removes the table in any case.
    }
}

}  // namespace velora::standin

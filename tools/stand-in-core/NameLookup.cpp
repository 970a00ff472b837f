#include "tools/stand-in-core/NameLookup.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "runtime/UniqueFd.h"
#include "tools/stand-in-core/Forwarder.h"

namespace velora::standin {
namespace {

constexpr int answerWaitMs = 2000;

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
}

std::uint16_t get16(const std::string& in, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) |
                                      static_cast<unsigned char>(in[at + 1]));
}

// A query for the A record of `name`; empty for a name DNS cannot carry.
std::string query(std::uint16_t id, const std::string& name) {
    std::string out;
    put16(out, id);
    put16(out, 0x0100);  // recursion desired
    put16(out, 1);       // one question
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    std::size_t start = 0;
    while (start < name.size()) {
        auto end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        const auto length = end - start;
        if (length == 0 || length > 63) return {};
        out.push_back(static_cast<char>(length));
        out.append(name, start, length);
        start = end + 1;
    }
    out.push_back(0);
    put16(out, 1);  // A
    put16(out, 1);  // IN
    return out;
}

// The position after the name at `at` (labels or a compression pointer); none past the end.
std::optional<std::size_t> skipName(const std::string& message, std::size_t at) {
    while (at < message.size()) {
        const auto length = static_cast<unsigned char>(message[at]);
        if (length == 0) return at + 1;
        if ((length & 0xc0) == 0xc0) return at + 2;
        at += 1 + length;
    }
    return std::nullopt;
}

// The first A record of an answer to query `id`.
std::optional<in_addr> firstAddress(const std::string& message, std::uint16_t id) {
    if (message.size() < 12 || get16(message, 0) != id || !(message[2] & 0x80) || (message[3] & 0x0f) != 0)
        return std::nullopt;
    auto at = skipName(message, 12);
    if (!at) return std::nullopt;
    std::size_t position = *at + 4;  // type and class of the question
    for (int answers = get16(message, 6); answers > 0; --answers) {
        auto afterName = skipName(message, position);
        if (!afterName || *afterName + 10 > message.size()) return std::nullopt;
        const auto type = get16(message, *afterName);
        const auto length = get16(message, *afterName + 8);
        const auto data = *afterName + 10;
        if (data + length > message.size()) return std::nullopt;
        if (type == 1 && length == 4) {
            in_addr address{};
            std::copy_n(message.data() + data, 4, reinterpret_cast<char*>(&address.s_addr));
            return address;
        }
        position = data + length;
    }
    return std::nullopt;
}

}  // namespace

NameLookup::NameLookup(std::string source, std::vector<in_addr> servers)
    : source_(std::move(source)), servers_(std::move(servers)) {}

std::optional<in_addr> NameLookup::resolve(const std::string& host) const {
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return numeric;
    for (const auto& server : servers_)
        if (auto address = ask(server, host)) return address;
    return std::nullopt;
}

std::optional<in_addr> NameLookup::ask(const in_addr& server, const std::string& name) const {
    const auto id = static_cast<std::uint16_t>(std::random_device()());
    const std::string message = query(id, name);
    if (message.empty()) return std::nullopt;
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    const int mark = Forwarder::bypassMark;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr = server;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        ::inet_pton(AF_INET, source_.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd.get(), message.data(), message.size(), 0) != static_cast<ssize_t>(message.size()))
        return std::nullopt;
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, answerWaitMs) != 1) return std::nullopt;
    std::string answer(512, '\0');
    const ssize_t got = ::recv(fd.get(), answer.data(), answer.size(), 0);
    if (got <= 0) return std::nullopt;
    answer.resize(static_cast<std::size_t>(got));
    return firstAddress(answer, id);
}

}  // namespace velora::standin

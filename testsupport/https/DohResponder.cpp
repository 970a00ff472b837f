#include "testsupport/https/DohResponder.h"

#include <arpa/inet.h>

#include <cstdint>

namespace velora::testing {

namespace {

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAAAA = 28;

std::uint16_t read16(std::string_view data, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                      static_cast<unsigned char>(data[at + 1]));
}

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
}

}  // namespace

DohResponder::DohResponder() {
    server_.setHandler([this](const RecordedRequest& request) { return reply(request); });
}

std::string DohResponder::url() const {
    return server_.url("/dns-query");
}

void DohResponder::setBehaviour(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
}

void DohResponder::setAddress(std::string name, std::string ipv4) {
    std::lock_guard lock(mutex_);
    addresses_[std::move(name)] = std::move(ipv4);
}

void DohResponder::setSilence(std::chrono::milliseconds span) {
    std::lock_guard lock(mutex_);
    silence_ = span;
}

std::vector<std::string> DohResponder::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::string DohResponder::answer(std::string_view query, Behaviour behaviour,
                                 const std::map<std::string, std::string>& addresses, std::string* asked) {
    if (query.size() < 12 || read16(query, 4) != 1) return {};
    // The question: labels up to the root, then type and class.
    std::size_t at = 12;
    std::string name;
    while (at < query.size() && query[at] != 0) {
        const std::size_t length = static_cast<unsigned char>(query[at]);
        if (length > 63 || at + 1 + length >= query.size()) return {};
        if (!name.empty()) name.push_back('.');
        name.append(query.substr(at + 1, length));
        at += 1 + length;
    }
    if (at + 5 > query.size()) return {};
    const std::size_t questionEnd = at + 5;
    const std::uint16_t type = read16(query, at + 1);
    if (asked) *asked = name + (type == typeA ? "/A" : type == typeAAAA ? "/AAAA" : "/" + std::to_string(type));

    std::uint16_t rcode = 0;
    if (behaviour == Behaviour::nxdomain) rcode = 3;
    if (behaviour == Behaviour::servfail) rcode = 2;
    in_addr address{};
    const auto named = addresses.find(name);
    const bool answered =
        rcode == 0 && type == typeA &&
        inet_pton(AF_INET, named != addresses.end() ? named->second.c_str() : "127.0.0.1", &address) == 1;

    std::string out;
    put16(out, read16(query, 0));                            // id
    put16(out, static_cast<std::uint16_t>(0x8180 | rcode));  // response, recursion desired and available
    put16(out, 1);                                           // one question
    put16(out, answered ? 1 : 0);                            // answers
    put16(out, 0);
    put16(out, 0);
    out.append(query.substr(12, questionEnd - 12));
    if (answered) {
        put16(out, 0xc00c);  // the question's name
        put16(out, typeA);
        put16(out, 1);  // IN
        put16(out, 0);
        put16(out, 60);  // TTL
        put16(out, 4);
        out.append(reinterpret_cast<const char*>(&address), 4);
    }
    return out;
}

HttpsReply DohResponder::reply(const RecordedRequest& request) {
    std::unique_lock lock(mutex_);
    std::string asked;
    const std::string message = answer(request.body, behaviour_, addresses_, &asked);
    if (!asked.empty()) queries_.push_back(asked);
    if (request.method != "POST" || message.empty()) return HttpsReply::withStatus(400);
    if (behaviour_ == Behaviour::silent) return HttpsReply::withStatus(200).afterDelay(silence_);
    return HttpsReply::withStatus(200, message).withHeader("Content-Type", "application/dns-message");
}

}  // namespace velora::testing

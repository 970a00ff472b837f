/*
 * Cuts the incoming bytes into lines and pairs them by context id: an evaluate line puts the tag
 * of a tried server on that id's pending list, and a later outcome line for the id takes one tag
 * off again. A failed outcome becomes a record, a success just removes the tag. The unfinished
 * line, the discard flag and the pending lists live on between `consume` calls, so chunks must
 * arrive in stream order. The resolver map is filled by the constructor and not changed
 * afterwards; as tags missing from it are never made pending, the `at` lookups always find their
 * key.
 */
#include "VeloraShared/DNS/DNSFailureLog.h"

#include <cstring>

#include "platform/unicode/Unicode.h"

namespace velora {
namespace {

constexpr std::string_view kMarker = "] dns: ";
constexpr std::string_view kEvaluate = " => evaluate(";
constexpr std::int64_t kDefaultDnsPort = 53;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool isWatchedTag(std::string_view tag) {
    return tag.starts_with("node-doh-") || tag.starts_with("site-doh-") || tag == "node-udp" || tag == "site-udp";
}

// The first space-separated word after the last "[" of the head.
std::optional<std::string_view> contextId(std::string_view head) {
    // The head can hold earlier brackets: "DEBUG[0012] [42 15ms" gives "42". With no space after
    // the id, `find` gives npos and the whole rest is the id.
    const auto bracket = head.rfind('[');
    if (bracket == std::string_view::npos) return std::nullopt;
    std::string_view rest = head.substr(bracket + 1);
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    return rest.substr(0, rest.find(' '));
}

// The first match wins, so the order decides: "tls: lookup dns.x" holds both ": lookup " and
// "tls:" and counts as a host name problem, not a TLS one.
std::string_view stage(std::string_view message) {
    if (contains(message, ": lookup ")) return "resolver-hostname";
    if (contains(message, "dial tcp")) return "tcp-connect";
    if (contains(message, "tls:") || contains(message, "x509:")) return "tls";
    return "dns-query";
}

}  // namespace

DNSFailureLog::DNSFailureLog(const nlohmann::json& servers) {
    buffer_.reserve(maximumLineBytes);
    if (!servers.is_array()) return;
    for (const auto& server : servers) {
        if (!server.is_object()) continue;
        const auto tag = server.find("tag");
        const auto host = server.find("server");
        if (tag == server.end() || !tag->is_string() || host == server.end() || !host->is_string()) {
            continue;
        }
        const auto& tagText = tag->get_ref<const std::string&>();
        if (!isWatchedTag(tagText)) continue;
        const auto port = server.find("server_port");
        const std::int64_t portValue =
            port != server.end() && port->is_number_integer() ? port->get<std::int64_t>() : kDefaultDnsPort;
        // A repeated tag overwrites the earlier entry.
        resolvers_[tagText] = address(host->get_ref<const std::string&>(), portValue);
    }
}

std::string DNSFailureLog::address(std::string_view host, std::int64_t port) {
    if (!contains(host, ":")) return std::string(host) + ":" + std::to_string(port);
    const auto isBracket = [](char c) { return c == '[' || c == ']'; };
    while (!host.empty() && isBracket(host.front())) host.remove_prefix(1);
    while (!host.empty() && isBracket(host.back())) host.remove_suffix(1);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::vector<DNSFailureLog::Failure> DNSFailureLog::consume(ByteView chunk) {
    std::vector<Failure> failures;
    const auto* data = reinterpret_cast<const char*>(chunk.data());
    const std::size_t size = chunk.size();
    std::size_t i = 0;
    while (i < size) {
        // Take the run up to the next newline in one step; the byte rules below are unchanged.
        const void* found = std::memchr(data + i, '\n', size - i);
        const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
        if (!discardingLine_) {
            // The buffer never grows past the limit, so this cannot wrap below zero. With 8,100
            // bytes held, a run of 92 still fits and one of 93 drops the whole line.
            const std::size_t room = maximumLineBytes - buffer_.size();
            const std::size_t run = end - i;
            if (run > room) {
                discardingLine_ = true;
            } else {
                buffer_.append(data + i, run);
            }
        }
        if (!found) break;
        if (!discardingLine_) {
            // Decoding waits for the full line, so a character split over two chunks is whole
            // again by now.
            if (auto failure = process(unicode::decodeUtf8Lossy(buffer_))) {
                failures.push_back(std::move(*failure));
            }
        }
        buffer_.clear();
        discardingLine_ = false;
        i = end + 1;
    }
    return failures;
}

std::optional<DNSFailureLog::Failure> DNSFailureLog::process(std::string_view line) {
    const auto marker = line.find(kMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    const std::string_view head = line.substr(0, marker);
    const std::string_view message = line.substr(marker + kMarker.size());
    const auto id = contextId(head);
    if (!id) return std::nullopt;

    if (const auto evaluate = message.find(kEvaluate); evaluate != std::string_view::npos) {
        const std::string_view after = message.substr(evaluate + kEvaluate.size());
        if (const auto comma = after.find(','); comma != std::string_view::npos) {
            const std::string tag(after.substr(0, comma));
            if (!resolvers_.contains(tag)) return std::nullopt;
            // Wiping at the limit bounds the map without tracking the age of ids; outcomes still
            // due for the wiped ids then yield no record.
            if (pending_.size() >= maximumPendingIds) pending_.clear();
            auto& tags = pending_[std::string(*id)];
            if (tags.size() < maximumTagsPerId) tags.push_back(tag);
            return std::nullopt;
        }
    }

    const bool exchangeFailure = message.starts_with("exchange failed for ");
    const bool response =
        line.starts_with("DEBUG") &&
        (message.starts_with("exchanged ") || message.starts_with("cached ") || message.starts_with("optimistic "));
    if (!exchangeFailure && !response) return std::nullopt;
    // The codes need a space on both sides, so one at the very end of the message is not seen as
    // an error.
    const bool errorResponse = response && (contains(message, " SERVFAIL ") || contains(message, " REFUSED ") ||
                                            contains(message, " FORMERR ") || contains(message, " NOTIMP "));

    const auto entry = pending_.find(std::string(*id));
    if (entry == pending_.end() || entry->second.empty()) return std::nullopt;
    auto& tags = entry->second;
    // When the message holds no pending server's address, the oldest tag is taken.
    auto chosen = tags.begin();
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (contains(message, resolvers_.at(*it))) {
            chosen = it;
            break;
        }
    }
    // Moved out first, because `erase` destroys the element that `chosen` points to.
    const std::string tag = std::move(*chosen);
    tags.erase(chosen);
    if (tags.empty()) pending_.erase(entry);

    // Checked after the removal, so that a success uses up its tag and a later failure is not
    // blamed on it.
    if (response && !errorResponse) return std::nullopt;
    return Failure{
        tag.starts_with("node-") ? "node" : "site",
        resolvers_.at(tag),
        tag.ends_with("-udp") ? "udp" : "https",
        std::string(stage(message)),
        errorResponse ? "dns-response-error"
                      : (contains(message, "timeout") || contains(message, "deadline exceeded") ? "timeout" : "failed"),
    };
}

}  // namespace velora

/*
 * Decides whether a text is a usable domain name or network, without changing or normalising it. A
 * domain is walked label by label, with a last look at the final label; a network is split at its
 * single slash, and the prefix length is parsed before the address is tried as IPv4 and then as
 * IPv6. The functions keep no state.
 */
#include "VeloraShared/RoutingValueValidation/RoutingValueValidation.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace velora::RoutingValueValidation {
namespace {

constexpr std::size_t kMaximumDomainBytes = 253;
constexpr std::size_t kMaximumLabelBytes = 63;

bool isLetter(char c) {
    return c >= 'a' && c <= 'z';
}
bool isLabelCharacter(char c) {
    return isLetter(c) || (c >= '0' && c <= '9') || c == '-';
}

bool validLabel(std::string_view label) {
    if (label.empty() || label.size() > kMaximumLabelBytes) return false;
    // The empty case has returned above, so front() and back() are valid here.
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
        if (!isLabelCharacter(c)) return false;
    }
    return true;
}

// A decimal integer with an optional sign; nullopt when it is not one, negative or too large.
std::optional<std::uint64_t> prefixLength(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars takes no sign for an unsigned type, so "+-8" fails after the first sign is
    // removed. It may also stop early, as on "8 " or "0x8", hence the check that it reached the
    // end; too many digits give an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Lets "-0" pass as 0 while "-1" is refused.
    if (negative && value != 0) return std::nullopt;
    return value;
}

bool parsesAs(int family, std::string_view address) {
    const std::string text(address);
    if (text.find('\0') != std::string::npos) return false;
    // Sized for IPv6, the larger of the two results; only the return value is used.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(family, text.c_str(), buffer) == 1;
}

}  // namespace

bool domain(std::string_view text) {
    if (text.size() > kMaximumDomainBytes) return false;
    std::size_t labels = 0;
    std::string_view last;
    // Runs once more after a trailing dot, so "alpha.beta." ends in an empty label and is refused;
    // an empty text is refused as one empty label.
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view label =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!validLabel(label)) return false;
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels < 2) return false;
    for (const char c : last) {
        if (isLetter(c)) return true;
    }
    return false;
}

bool cidr(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
        return false;
    }
    const auto prefix = prefixLength(text.substr(slash + 1));
    if (!prefix) return false;
    const std::string_view address = text.substr(0, slash);
    // An IPv4 address with a prefix of 33 to 128 falls through to the IPv6 attempt and fails
    // there, because it does not parse as IPv6.
    if (*prefix <= 32 && parsesAs(AF_INET, address)) return true;
    return *prefix <= 128 && parsesAs(AF_INET6, address);
}

}  // namespace velora::RoutingValueValidation

/*
 * Masks host names and addresses for logging. A resolver text is split at its last colon, its port
 * is checked and its host part goes through the same masking as a bare host; a text without a
 * valid port is replaced as a whole, so none of it reaches the result.
 */
#include "VeloraShared/LogPrivacy/LogPrivacy.h"

#include <cstdint>
#include <optional>

#include "platform/unicode/Unicode.h"

namespace velora::LogPrivacy {
namespace {

// Equals the sum of the two kept lengths below, so the star count is never negative and the kept
// ends never overlap; change the three together.
constexpr std::size_t kFullyMasked = 7;
constexpr std::size_t kKeptAtStart = 3;
constexpr std::size_t kKeptAtEnd = 4;

std::string_view stripOuterBrackets(std::string_view text) {
    const auto isBracket = [](char c) { return c == '[' || c == ']'; };
    while (!text.empty() && isBracket(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBracket(text.back())) text.remove_suffix(1);
    return text;
}

// Digits with an optional leading "+", value 1...65535.
std::optional<unsigned> port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value below 655360, so a digit run of any length
        // cannot overflow.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return value;
}

}  // namespace

std::string host(std::string_view text) {
    const std::string_view bare = stripOuterBrackets(text);
    const std::size_t count = unicode::graphemeCount(bare);
    if (count <= kFullyMasked) return std::string(count, '*');
    return unicode::graphemePrefix(bare, kKeptAtStart) + std::string(count - kFullyMasked, '*') +
           unicode::graphemeSuffix(bare, kKeptAtEnd);
}

std::string resolver(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return "redacted";
    const auto portValue = port(text.substr(colon + 1));
    if (!portValue) return "redacted";
    const std::string masked = host(text.substr(0, colon));
    const std::string portText = std::to_string(*portValue);
    // Masking dropped the brackets, so they return only if a colon survived: "[fd00::53]:853"
    // gives "[fd0*::53]:853", but "[::1]:53" gives "***:53".
    if (masked.find(':') != std::string::npos) return "[" + masked + "]:" + portText;
    return masked + ":" + portText;
}

}  // namespace velora::LogPrivacy

/*
 * Parses version texts strictly and compares them with the one version set at build time.
 * isAtLeast() goes through installed(), which parses that setting on first use and keeps the
 * result.
 */
#include "platform/system/SystemVersion.h"

#include <charconv>
#include <stdexcept>

namespace velora::system {

namespace {

std::optional<int> parseNumber(std::string_view text) {
    // The digit test also refuses "-1", which from_chars would accept; four digits reach at most
    // 9999, so an int cannot overflow.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<SystemVersion> SystemVersion::parse(std::string_view text) {
    const auto dot = text.find('.');
    const auto major = parseNumber(text.substr(0, dot));
    if (!major) return std::nullopt;
    if (dot == std::string_view::npos) return SystemVersion{*major, 0};
    // A second dot stays in this part: "13.0.1" leaves "0.1", which parseNumber refuses.
    const auto minor = parseNumber(text.substr(dot + 1));
    if (!minor) return std::nullopt;
    return SystemVersion{*major, *minor};
}

SystemVersion SystemVersion::installed() {
    static const SystemVersion version = [] {
        const auto parsed = parse(VELORA_SYSTEM_VERSION);
        if (!parsed) throw std::logic_error("the build's system version setting is not a version");
        return *parsed;
    }();
    return version;
}

bool isAtLeast(int major, int minor) {
    return SystemVersion::installed() >= SystemVersion{major, minor};
}

}  // namespace velora::system

/*
 * Converts modes to and from their stored text and gives their menu titles. fromRawValue compares
 * against rawValue for each entry of allCases, so both directions share one spelling; load in the
 * header relies on it and on isTunnelFlagOn.
 */
#include "VeloraClient/connection/ConnectionMode.h"

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/defaults/UserDefaults.h"

namespace velora {

std::optional<ConnectionMode> ConnectionMode::fromRawValue(std::string_view text) {
    for (ConnectionMode mode : allCases()) {
        if (mode.rawValue() == text) return mode;
    }
    return std::nullopt;
}

ConnectionMode ConnectionMode::load() {
    return load(UserDefaults::standard());
}

std::string_view ConnectionMode::rawValue() const {
    switch (value_) {
        case automatic:
            return "automatic";
        case global:
            return "global";
        case tun:
            return "tun";
    }
    return "automatic";
}

// The first type that fits decides, and just the exact value one means on: an integer 2 gives
// false, and so does a text such as "1".
bool detail::isTunnelFlagOn(const std::optional<plist::PlistValue>& stored) {
    if (!stored) return false;
    if (auto flag = stored->as<bool>()) return *flag;
    if (auto integer = stored->as<std::int64_t>()) return *integer == 1;
    if (auto real = stored->as<double>()) return *real == 1.0;
    return false;
}

std::string ConnectionMode::title() const {
    switch (value_) {
        case automatic:
            return L10n::text("自动模式");
        case global:
            return L10n::text("全局模式");
        case tun:
            return L10n::text("TUN 模式");
    }
    return {};
}

}  // namespace velora

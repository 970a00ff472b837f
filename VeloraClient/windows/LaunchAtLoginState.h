#pragma once

#include <string_view>

namespace velora {

// What the system reports for the application's login item.
enum class LaunchAtLoginState { disabled, enabled, requiresApproval, unavailable };

// The case name, as diagnostic events write it.
constexpr std::string_view name(LaunchAtLoginState state) {
    switch (state) {
        case LaunchAtLoginState::disabled:
            return "disabled";
        case LaunchAtLoginState::enabled:
            return "enabled";
        case LaunchAtLoginState::requiresApproval:
            return "requiresApproval";
        case LaunchAtLoginState::unavailable:
            return "unavailable";
    }
    return "unavailable";
}

}  // namespace velora

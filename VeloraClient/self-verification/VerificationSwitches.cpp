#include "VeloraClient/self-verification/VerificationSwitches.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velora::VerificationSwitches {

bool has(const std::vector<std::string>& arguments, std::string_view name) {
    return std::ranges::any_of(arguments, [name](const std::string& argument) { return argument == name; });
}

bool isVerificationLaunch(const std::vector<std::string>& arguments) {
    constexpr std::array all{defaultRules,   routingRules, saveLogin, restoreLogin, modes,
                             installService, liveVPN,      stability, service};
    return std::ranges::any_of(all, [&](std::string_view name) { return has(arguments, name); });
}

Mode selectMode(const std::vector<std::string>& arguments) {
    constexpr std::array order{
        std::pair{defaultRules, Mode::defaultRules},
        std::pair{routingRules, Mode::routingRules},
        std::pair{saveLogin, Mode::saveLogin},
        std::pair{restoreLogin, Mode::restoreLogin},
        std::pair{modes, Mode::modes},
        std::pair{installService, Mode::installService},
        std::pair{liveVPN, Mode::live},
        std::pair{stability, Mode::live},
    };
    for (const auto& [name, mode] : order) {
        if (has(arguments, name)) return mode;
    }
    return Mode::service;
}

}  // namespace velora::VerificationSwitches

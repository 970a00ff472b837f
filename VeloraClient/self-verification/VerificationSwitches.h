#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velora::VerificationSwitches {

// The mode a self-verification run performs, in the runner's order of testing.
enum class Mode { defaultRules, routingRules, saveLogin, restoreLogin, modes, installService, live, service };

inline constexpr std::string_view defaultRules = "--verify-default-rules";
inline constexpr std::string_view routingRules = "--verify-routing-rules";
inline constexpr std::string_view saveLogin = "--verify-save-login";
inline constexpr std::string_view restoreLogin = "--verify-restore-login";
inline constexpr std::string_view modes = "--verify-modes";
inline constexpr std::string_view installService = "--install-service";
inline constexpr std::string_view liveVPN = "--verify-live-vpn";
inline constexpr std::string_view stability = "--verify-stability";
inline constexpr std::string_view service = "--verify-service";
// Handled by the entry point before any application object exists; never reaches the runner.
inline constexpr std::string_view installationIdentity = "--verify-installation-identity";

// Whether an argument (the program's path included) is exactly `name`.
bool has(const std::vector<std::string>& arguments, std::string_view name);

// Whether the launch is a self-verification run: one argument equals one of the nine switches.
bool isVerificationLaunch(const std::vector<std::string>& arguments);

// The first match in the runner's order; without any, the service start-stop check.
Mode selectMode(const std::vector<std::string>& arguments);

}  // namespace velora::VerificationSwitches

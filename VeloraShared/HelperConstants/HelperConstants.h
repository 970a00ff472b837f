#pragma once

#include <string_view>

namespace velora::HelperConstants {

// Where the privileged helper lives and under which name it is reached. These are the installed
// system's absolute paths; code that touches files resolves them under its system root.
inline constexpr std::string_view label = "com.tesmora.mac.vpnhelper";
inline constexpr std::string_view directory = "/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper";
inline constexpr std::string_view manifest = "/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper/policy.plist";
inline constexpr std::string_view executable = "/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper/VeloraHelper";
inline constexpr std::string_view core = "/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper/sing-box";
inline constexpr std::string_view version = "2";
inline constexpr std::string_view legacySocket = "/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper/legacy.sock";
// The service endpoint of systems 13.0 and later, beside the socket of earlier ones.
inline constexpr std::string_view xpcEndpoint = "/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper/xpc.sock";

}  // namespace velora::HelperConstants

#pragma once

#include <array>
#include <string_view>

namespace velora::VPNHelperProtocol {

// The helper's three operations as the service transport names them, in their declared order.
// Each is answered with a success flag and a text.
inline constexpr std::string_view startWithConfiguration = "startWithConfiguration:reply:";
inline constexpr std::string_view stopWithReply = "stopWithReply:";
inline constexpr std::string_view statusWithReply = "statusWithReply:";

inline constexpr std::array<std::string_view, 3> selectors{startWithConfiguration, stopWithReply, statusWithReply};

}  // namespace velora::VPNHelperProtocol

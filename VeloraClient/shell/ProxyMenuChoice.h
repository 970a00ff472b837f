#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "VeloraClient/connection/ConnectionMode.h"

namespace velora {

// The four proxy items of the status menu; the raw value is the item's tag.
enum class ProxyMenuChoice : int { stopped = -1, automatic = 0, global = 1, tun = 2 };

inline constexpr std::array<ProxyMenuChoice, 4> allProxyMenuChoices{
    ProxyMenuChoice::stopped, ProxyMenuChoice::automatic, ProxyMenuChoice::global, ProxyMenuChoice::tun};

constexpr std::int64_t rawValue(ProxyMenuChoice choice) {
    return static_cast<std::int64_t>(choice);
}
// Only -1, 0, 1 and 2 name a choice.
std::optional<ProxyMenuChoice> proxyMenuChoice(std::int64_t rawValue);
// None for the stop item.
std::optional<ConnectionMode> mode(ProxyMenuChoice choice);
// Rendered in this run's language.
std::string title(ProxyMenuChoice choice);
// The item with the check mark: none while the session starts or stops, the running mode while
// connected, the stop item otherwise.
std::optional<ProxyMenuChoice> checkedProxyMenuChoice(ConnectionMode mode, bool running, bool transitioning);

}  // namespace velora

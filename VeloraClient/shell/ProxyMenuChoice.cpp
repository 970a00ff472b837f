/*
 * Maps a status-menu tag to a proxy choice, a choice to its connection mode and title, and the
 * session's condition to the item that carries the check mark. The functions share no state; the
 * title and the check mark both go through the mode lookup, so a new choice needs its case there.
 */
#include "VeloraClient/shell/ProxyMenuChoice.h"

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

std::optional<ProxyMenuChoice> proxyMenuChoice(std::int64_t value) {
    for (ProxyMenuChoice choice : allProxyMenuChoices) {
        if (rawValue(choice) == value) return choice;
    }
    return std::nullopt;
}

std::optional<ConnectionMode> mode(ProxyMenuChoice choice) {
    switch (choice) {
        case ProxyMenuChoice::stopped:
            return std::nullopt;
        case ProxyMenuChoice::automatic:
            return ConnectionMode::automatic;
        case ProxyMenuChoice::global:
            return ConnectionMode::global;
        case ProxyMenuChoice::tun:
            return ConnectionMode::tun;
    }
    return std::nullopt;
}

std::string title(ProxyMenuChoice choice) {
    if (auto connectionMode = mode(choice)) return connectionMode->title();
    return L10n::text("停止代理");
}

std::optional<ProxyMenuChoice> checkedProxyMenuChoice(ConnectionMode connectionMode, bool running, bool transitioning) {
    if (transitioning) return std::nullopt;
    if (!running) return ProxyMenuChoice::stopped;
    for (ProxyMenuChoice choice : allProxyMenuChoices) {
        // The stop item has no mode and so never equals the connection mode; the loop passes over
        // it.
        if (mode(choice) == connectionMode) return choice;
    }
    return std::nullopt;
}

}  // namespace velora

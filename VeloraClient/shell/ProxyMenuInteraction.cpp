/*
 * Carries out a picked proxy item by awaiting the caller's stop and start callbacks in turn.
 */
#include "VeloraClient/shell/ProxyMenuInteraction.h"

namespace velora::ProxyMenuInteraction {

Task<void> apply(ProxyMenuChoice choice, std::optional<ConnectionMode> activeMode, std::function<bool()> isCurrent,
                 std::function<Task<bool>()> stop, std::function<Task<void>(ConnectionMode)> start) {
    if (isCurrent && !isCurrent()) co_return;
    const std::optional<ConnectionMode> target = mode(choice);
    if (!target) {
        co_await stop();
        co_return;
    }
    if (activeMode == target) co_return;
    if (activeMode && !co_await stop()) co_return;
    // Asked again because the choice may have been replaced while the stop was awaited; an
    // outdated one must not start its mode.
    if (isCurrent && !isCurrent()) co_return;
    co_await start(*target);
}

}  // namespace velora::ProxyMenuInteraction

/*
 * Keeps the session's bookkeeping and builds the document a connection starts from. setState
 * publishes a state and records real changes, and reset goes through it while clearing what
 * belonged to the old session. preparedConfiguration hands back an earlier preparation or runs
 * prepare, which checks the helper and the core before it draws a port and token and builds the
 * document with both.
 */
#include "VeloraClient/connection/VPNController.h"

#include <array>
#include <limits>
#include <utility>

#include "VeloraClient/connection/CoreError.h"
#include "VeloraClient/connection/CoreShell.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

namespace {

// One table serves both directions, so the two lookups stay inverse as long as each state and each
// text occurs once. The texts are also logged, so rewording one changes the log.
constexpr std::array<std::pair<VPNController::State, std::string_view>, 5> rawValues{{
    {VPNController::State::idle, "未连接"},
    {VPNController::State::starting, "正在连接"},
    {VPNController::State::connected, "已连接"},
    {VPNController::State::stopping, "正在断开"},
    {VPNController::State::serviceUnavailable, "服务不可用"},
}};

}  // namespace

std::string_view VPNController::rawValue(State state) {
    for (const auto& [candidate, text] : rawValues) {
        if (candidate == state) return text;
    }
    return {};
}

std::optional<VPNController::State> VPNController::stateFromRawValue(std::string_view text) {
    for (const auto& [state, candidate] : rawValues) {
        if (candidate == text) return state;
    }
    return std::nullopt;
}

std::string VPNController::displayName(State state) {
    return L10n::existing(rawValue(state));
}

VPNController::VPNController(MainExecutor& executor, std::shared_ptr<VPNServiceConnection> service,
                             Dependencies dependencies)
    : executor_(executor), service_(std::move(service)), dependencies_(std::move(dependencies)) {}

bool VPNController::isBusy() const {
    return state.get() == State::starting || state.get() == State::stopping;
}

bool VPNController::hasSession() const {
    return state.get() == State::starting || state.get() == State::connected || state.get() == State::stopping;
}

std::optional<std::string> VPNController::terminalProxyCommand() const {
    if (state.get() != State::connected || !proxyURL_) return std::nullopt;
    // Quoted for the shell, so that special characters in the URL are taken literally in all three
    // assignments.
    const std::string quoted = CoreShell::shellQuote(*proxyURL_);
    return "export http_proxy=" + quoted + " https_proxy=" + quoted + " all_proxy=" + quoted;
}

void VPNController::setState(State next) {
    // Read before the set overwrites it. An unchanged state is still set but leaves no log entry.
    const State previous = state.get();
    state.set(next);
    if (previous != next) {
        dependencies_.record("vpn.state",
                             {{"from", std::string(rawValue(previous))}, {"to", std::string(rawValue(next))}});
    }
}

// Clears only the controller's own record and asks nothing of the helper. message is left alone,
// so a text explaining the end survives.
void VPNController::reset() {
    connectivityCheckFailed.set(false);
    setState(State::idle);
    ownsCore_ = false;
    activeTUN_ = false;
    activeSystemProxyPort_.reset();
    proxyURL_.reset();
    activeNode_.reset();
    activeNodeName.set(std::nullopt);
    connectedAt.set(std::nullopt);
}

std::string VPNController::milliseconds(WallTime since) const {
    using Milliseconds = std::chrono::duration<double, std::milli>;
    const double elapsed = std::chrono::duration_cast<Milliseconds>(executor_.now() - since).count();
    // The int64 maximum rounds up to 2^63 as a double, one more than int64 can hold, so the
    // comparison must include equality to keep the cast below from overflowing. Smaller values are
    // cut toward zero: 12.9 gives "12".
    constexpr double largest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (elapsed >= largest) return std::to_string(std::numeric_limits<std::int64_t>::max());
    return std::to_string(static_cast<std::int64_t>(elapsed));
}

Task<VPNController::PreparedConnection> VPNController::prepare(VeloraNode node, bool bypassPrivate, bool tun,
                                                               bool systemProxy) {
    const WallTime start = executor_.now();
    service_->refresh();
    service_->validateClientContext();
    if (!dependencies_.coreURL()) throw CoreError(CoreError::missingCore);
    const std::int64_t port = dependencies_.uniform(20000, 55000);
    std::string token = dependencies_.makeToken();
    Bytes data = dependencies_.buildDocument(node, bypassPrivate, port, token, tun, systemProxy);
    dependencies_.record("vpn.prepareComplete", {{"milliseconds", milliseconds(start)}});
    co_return PreparedConnection{std::move(data), port, std::move(token)};
}

Task<VPNController::PreparedConnection> VPNController::preparedConfiguration(
    VeloraNode node, bool bypassPrivate, bool tun, bool systemProxy, std::optional<PreparedConnection> existing) {
    // An existing preparation is used as it is and the node and flags are ignored, so it must have
    // been made for the same values.
    if (existing) co_return std::move(*existing);
    co_return co_await prepare(std::move(node), bypassPrivate, tun, systemProxy);
}

}  // namespace velora

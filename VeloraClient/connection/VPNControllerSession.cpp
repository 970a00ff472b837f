// The connection, the stop, the session monitor and the switch of VPNController.
#include <exception>
#include <utility>

#include "VeloraClient/connection/CoreError.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "runtime/CancellationError.h"
#include "runtime/CurrentTask.h"

namespace velora {

namespace {

// The text a failed connect shows: the helper client's or the core's own text, else a fixed one.
std::string failureText(const std::exception_ptr& error) {
    // Rethrowing is the way to reach the concrete type behind an exception_ptr, so the handlers
    // choose the text by type. A ServiceError or CoreError without a description gives an empty
    // text here; the fixed sentence serves other types only.
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& serviceError) {
        return serviceError.errorDescription().value_or("");
    } catch (const CoreError& coreError) {
        return coreError.errorDescription().value_or("");
    } catch (...) {
        return L10n::text("连接失败，请检查 VPN 服务和节点配置。");
    }
}

// An error's own description; for errors without one, the platform's text, not the fallback.
std::string ownDescription(const std::exception_ptr& error) {
    // LocalizedError is tried before std::exception because an error may be both, and its
    // localized description must win over what().
    try {
        std::rethrow_exception(error);
    } catch (const LocalizedError& localized) {
        if (auto description = localized.errorDescription()) return *description;
        // The cast goes sideways from LocalizedError to std::exception and gives null when the
        // thrown object does not derive from both; the text is then empty.
        return dynamic_cast<const std::exception*>(&localized) ? dynamic_cast<const std::exception*>(&localized)->what()
                                                               : "";
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return {};
    }
}

}  // namespace

// Turns the mode into the three flags of the overload below. The system proxy is the opposite of
// TUN, so this path never asks for both or for neither.
Task<void> VPNController::connect(VeloraNode node, ConnectionMode mode) {
    dependencies_.record("vpn.connect", {{"mode", std::string(mode.rawValue())}, {"protocol", node.protocolName}});
    co_await connect(std::move(node), mode.usesRules(), mode.usesTUN(), !mode.usesTUN());
}

// The work is done by runConnect(); this frame guards the entry, numbers the attempt and decides
// whether a failure is still worth showing. A call made while a session is starting, connected or
// stopping returns without any effect.
Task<void> VPNController::connect(VeloraNode node, bool bypassPrivate, bool tun, bool systemProxy,
                                  std::optional<PreparedConnection> prepared) {
    if (state.get() != State::idle && state.get() != State::serviceUnavailable) co_return;
    // Each connect and each stop takes a new number, which is how an older attempt learns that it
    // has lost the session. If this connect takes 5 and a stop then takes 6, the checks for 5
    // report it as superseded.
    const std::uint64_t attempt = ++attemptGeneration_;
    setState(State::starting);
    message.set(L10n::text("正在准备连接…"));

    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block, and fail() has to be awaited.
    std::exception_ptr failure;
    try {
        co_await runConnect(attempt, std::move(node), bypassPrivate, tun, systemProxy, std::move(prepared));
    } catch (...) {
        failure = std::current_exception();
    }
    // A stop or a newer connect owns the session now; this attempt's outcome is not shown.
    if (!failure || superseded(attempt)) co_return;
    co_await fail(failure);
}

// Every co_await lets a stop or another connect run on the same controller, so the attempt is
// checked again after each one, before any state is written. Returning early leaves the session to
// its new owner; throwing hands the error to connect(), which calls fail().
Task<void> VPNController::runConnect(std::uint64_t attempt, VeloraNode node, bool bypassPrivate, bool tun,
                                     bool systemProxy, std::optional<PreparedConnection> prepared) {
    PreparedConnection configuration =
        co_await preparedConfiguration(node, bypassPrivate, tun, systemProxy, std::move(prepared));
    if (superseded(attempt)) co_return;

    // installed() only tells what the last refresh() saw, so the refresh must come first or a
    // stale answer could skip or repeat the installation.
    service_->refresh();
    if (!service_->installed()) {
        message.set(L10n::text("首次使用需要安装 VPN 服务，请在系统弹窗中授权。"));
        co_await service_->install();
        if (superseded(attempt)) co_return;
    }

    message.set(L10n::text("正在通过 VPN 服务建立连接…"));
    const WallTime startedAt = executor_.now();
    // The data is passed without a move because the port and the token of the same configuration
    // are still needed below.
    co_await service_->start(configuration.data);
    if (superseded(attempt)) {
        // ownsCore_ is still false here, so the stop that overtook this attempt only dropped the
        // link and did not ask the helper to stop a core.
        co_await releaseSupersededStart();
        co_return;
    }
    dependencies_.record("vpn.localCoreReady", {{"milliseconds", milliseconds(startedAt)}});
    // Set before the checks below, so that a check that throws makes fail() go through
    // stopSession() and stop the started core instead of just disconnecting.
    ownsCore_ = true;
    dependencies_.record("vpn.connectivityProbeSkipped", {});

    const auto first = co_await service_->status();
    if (superseded(attempt)) co_return;
    if (!first.first) throw CoreError(CoreError::startup);

    // The status is asked a second time after the routes appear, since the core may have exited
    // during that wait.
    if (tun) {
        const bool routed = co_await dependencies_.waitUntilRoutesActive();
        if (superseded(attempt)) co_return;
        if (!routed) throw CoreError(CoreError::systemProbe);
        const auto second = co_await service_->status();
        if (superseded(attempt)) co_return;
        if (!second.first) throw CoreError(CoreError::systemProbe);
    }
    if (systemProxy) {
        const bool proxied = co_await dependencies_.waitUntilProxyActive(configuration.port);
        if (superseded(attempt)) co_return;
        if (!proxied) throw CoreError(CoreError::systemProxy);
        // Kept only when the system proxy was requested; the monitor uses its presence to decide
        // whether to check the proxy again.
        activeSystemProxyPort_ = configuration.port;
    }

    const std::string port = std::to_string(configuration.port);
    activeTUN_ = tun;
    connectivityCheckFailed.set(false);
    setState(State::connected);
    proxyURL_ =
        systemProxy ? "http://127.0.0.1:" + port : "http://tesmora:" + configuration.token + "@127.0.0.1:" + port;
    activeNode_ = node;
    activeNodeName.set(node.name);
    connectedAt.set(executor_.now());
    message.set(L10n::text(localized("VPN 已连接：", arg(node.name))));
    // Comes last, so the monitor starts on a session whose state, TUN flag and proxy port are
    // already set.
    startMonitoring();
}

Task<void> VPNController::releaseSupersededStart() {
    // The stop that superseded this attempt dropped the link the start travelled on; a start that
    // was accepted all the same is stopped here, unless a newer connect already owns the helper.
    if (state.get() != State::idle && state.get() != State::serviceUnavailable) co_return;
    bool stopped = true;
    try {
        co_await service_->stop();
    } catch (...) {
        stopped = false;
    }
    // Dropping the link is the fallback when the stop call throws, since the helper stops the core
    // that a dropped link had started.
    if (!stopped) service_->disconnect();
}

// Shows the error after cleaning up. The text is made first but set last, because stopSession()
// writes its own message, which would otherwise replace the reason for the failure.
Task<void> VPNController::fail(std::exception_ptr error) {
    dependencies_.record("vpn.failed", {{"error", DiagnosticLog::errorCode(error)}});
    const std::string text = failureText(error);
    if (ownsCore_) {
        // A stop that came meanwhile owns the session and its text.
        if (!co_await stopSession()) co_return;
    } else {
        service_->disconnect();
        reset();
    }
    // stopSession() ends in this state when the helper did not confirm the stop, so the failure
    // text gets an added hint about the service.
    if (state.get() == State::serviceUnavailable) {
        message.set(L10n::text(localized(arg(text), " 已请求服务清理本次连接，请检查或修复服务。")));
    } else {
        message.set(text);
    }
}

Task<void> VPNController::stop() {
    co_await stopSession();
}

// Returns true when this call finished the session, even if the helper failed to confirm, and
// false when a later stop or connect took over during the wait. Callers must not touch the state
// or the message after false.
Task<bool> VPNController::stopSession() {
    // Taken before anything is awaited, so a connect still in progress sees itself superseded at
    // its next check.
    const std::uint64_t attempt = ++attemptGeneration_;
    if (monitoring_) monitoring_->cancel();
    monitoring_.reset();
    // Without an owned core there is nothing to wait for; dropping the link also covers a start
    // that is still on its way.
    if (!ownsCore_) {
        service_->disconnect();
        reset();
        co_return true;
    }
    setState(State::stopping);
    bool stopped = true;
    try {
        co_await service_->stop();
    } catch (...) {
        stopped = false;
    }
    // A later stop, or a connect begun after it, owns the session now: resetting it here would
    // undo the user's stop or forget the newer core.
    if (superseded(attempt)) co_return false;
    if (stopped) {
        reset();
        message.set(L10n::text("VPN 已断开。"));
        co_return true;
    }
    service_->disconnect();
    reset();
    // Set after reset() so that it is the state that remains; connect() accepts it as a starting
    // point, while switchConnection() does not go on from it.
    setState(State::serviceUnavailable);
    message.set(L10n::text("服务连接中断，已请求停止本客户端线路。请在设置中检查或修复服务。"));
    co_return true;
}

// Does not wait and changes neither the state nor the attempt number; it only drops the link, upon
// which the helper stops the core.
void VPNController::requestStop() {
    service_->disconnect();
}

// The task holds only a weak pointer, so monitoring does not keep the controller alive.
void VPNController::startMonitoring() {
    monitoring_ = spawn(executor_, [weak = weak_from_this()]() -> Task<void> { return monitor(weak); });
}

// Asks for the status about every 2 seconds and ends itself once the session is over. The strong
// pointer lives for one round only and is released before the next sleep.
Task<void> VPNController::monitor(std::weak_ptr<VPNController> weak) {
    std::int64_t tick = 0;
    while (!isCancelled()) {
        try {
            co_await sleepFor(std::chrono::seconds(2));
        } catch (const CancellationError&) {
        }
        auto self = weak.lock();
        if (isCancelled() || !self) co_return;

        // Stays empty when the call throws, which separates a helper that does not answer from one
        // that answers that the core is not running.
        std::optional<VPNServiceConnection::Status> status;
        try {
            status = co_await self->service_->status();
        } catch (...) {
        }
        if (isCancelled()) co_return;
        if (!status) {
            self->serviceLost();
            co_return;
        }
        if (!status->first) {
            // Read before reset(), so the text can tell an intended stop from a core that exited
            // by itself.
            const bool wasStopping = self->state.get() == State::stopping;
            self->reset();
            self->message.set(L10n::text(wasStopping ? "VPN 已断开。" : "VPN 内核已退出，连接已断开。"));
            co_return;
        }
        ++tick;
        // The proxy and the routes are checked on every fifth answered status: ticks 5, 10 and 15,
        // so about every 10 seconds.
        if (self->state.get() != State::connected || tick % 5 != 0) continue;

        if (self->activeSystemProxyPort_ && !self->dependencies_.isProxyActive(*self->activeSystemProxyPort_)) {
            // stopSession() cancels the very task this loop runs in, so its result, not
            // isCancelled(), tells whether the message may still be set.
            if (!co_await self->stopSession()) co_return;
            self->message.set(L10n::text("系统代理已被更改，连接已停止，请重新连接。"));
            co_return;
        }
        if (!self->activeTUN_) continue;
        std::optional<bool> routed;
        try {
            routed = co_await self->dependencies_.areRoutesActive();
        } catch (...) {
        }
        if (isCancelled()) co_return;
        if (!routed) {
            // The route tool could not run: as good as a helper that no longer answers.
            self->serviceLost();
            co_return;
        }
        if (!*routed) {
            if (!co_await self->stopSession()) co_return;
            self->message.set(L10n::text("系统路由已离开 VPN，连接已停止，请重新连接。"));
            co_return;
        }
    }
}

// Does not await a stop, because the helper has just failed to answer; dropping the link is the
// request that remains.
void VPNController::serviceLost() {
    service_->disconnect();
    reset();
    setState(State::serviceUnavailable);
    message.set(L10n::text("VPN 服务不可用，请检查设置中的服务状态。"));
}

Task<bool> VPNController::switchConnection(VeloraNode node, ConnectionMode mode) {
    co_return co_await switchConnection(std::move(node), mode.usesRules(), mode.usesTUN(), !mode.usesTUN());
}

// Prepares the new configuration while the old session still runs, so a node that cannot be
// prepared costs the user nothing but a message. Only then does it stop the old session and
// connect. Returns true only if the state is connected at the end.
Task<bool> VPNController::switchConnection(VeloraNode node, bool bypassPrivate, bool tun, bool systemProxy) {
    if (state.get() != State::connected) co_return false;
    const auto uriOf = [this] { return activeNode_ ? std::optional(activeNode_->uri) : std::nullopt; };
    const std::optional<std::string> previousURI = uriOf();

    std::optional<PreparedConnection> prepared;
    std::exception_ptr failure;
    try {
        prepared = co_await prepare(node, bypassPrivate, tun, systemProxy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        message.set(ownDescription(failure));
        dependencies_.record("vpn.prepareFailed", {{"error", DiagnosticLog::errorCode(failure)}});
        co_return false;
    }
    // During the preparation the session may have ended or been replaced by one on another node.
    // Comparing the URI catches the second case, where the state alone would again read connected.
    if (state.get() != State::connected || uriOf() != previousURI || isCancelled()) co_return false;

    const WallTime startedAt = executor_.now();
    // A stop of the user's during this one is the last word: the switch does not connect.
    const bool stillOurs = co_await stopSession();
    dependencies_.record("vpn.switchStopped", {{"milliseconds", milliseconds(startedAt)}});
    // Requires idle because stopSession() also returns true when the helper did not confirm the
    // stop; the state is then serviceUnavailable and the switch goes no further.
    if (!stillOurs || state.get() != State::idle || isCancelled()) co_return false;

    co_await connect(std::move(node), bypassPrivate, tun, systemProxy, std::move(prepared));
    // connect() handles its own failures and returns no value, so the outcome is read from the
    // state.
    const bool connected = state.get() == State::connected;
    dependencies_.record("vpn.switchComplete",
                         {{"milliseconds", milliseconds(startedAt)}, {"success", connected ? "true" : "false"}});
    co_return connected;
}

}  // namespace velora

/*
 * Keeps the published launch-at-login values in step with the back-end and with two saved flags:
 * whether a preference was ever settled, and a choice waiting for the next login. Every change of
 * the login item runs through `changeEnabled`, which raises `isChanging_`, calls the back-end and
 * then reads the real state back instead of assuming success. The selection shown in the login
 * window is derived anew after each such reading. `isChanging_` is the lock that the entry points
 * test before they touch anything.
 */
#include "VeloraClient/windows/LaunchAtLoginStore.h"

#include <array>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/LaunchAtLoginError.h"
#include "VeloraClient/windows/SystemLaunchAtLoginBackend.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Application.h"
#include "runtime/NeverDestroyed.h"
#include "runtime/TaskHandle.h"

namespace velora {

namespace {

// Keeps the specific text of a launch-at-login error and reduces any other exception to the text
// of `otherwise`. `error` must not be null, as it is rethrown to find its type.
std::string errorText(const std::exception_ptr& error, LaunchAtLoginError::Case otherwise) {
    try {
        std::rethrow_exception(error);
    } catch (const LaunchAtLoginError& known) {
        return known.text();
    } catch (...) {
        return LaunchAtLoginError(otherwise).text();
    }
}

std::string flag(bool value) {
    return value ? "true" : "false";
}

}  // namespace

const std::shared_ptr<LaunchAtLoginStore>& LaunchAtLoginStore::shared() {
    static NeverDestroyed<std::shared_ptr<LaunchAtLoginStore>> store(make({}));
    return store.get();
}

std::shared_ptr<LaunchAtLoginStore> LaunchAtLoginStore::make(Settings settings) {
    auto store = std::shared_ptr<LaunchAtLoginStore>(new LaunchAtLoginStore(std::move(settings)));
    // Starting is separate from construction because `weak_from_this` needs a shared_ptr that
    // already owns the store.
    store->start();
    return store;
}

LaunchAtLoginStore::LaunchAtLoginStore(Settings settings)
    : backend_(settings.backend ? std::move(settings.backend) : std::make_shared<SystemLaunchAtLoginBackend>()),
      defaults_(settings.defaults ? *settings.defaults : UserDefaults::standard()),
      observeActivation_(settings.observeActivation),
      record_(settings.record ? std::move(settings.record) : [](std::string_view event, DiagnosticLog::Fields fields) {
          DiagnosticLog::shared().record(event, std::move(fields));
      }) {}

// Reads the state once even when activation is not observed, so the initial values are replaced
// before `make` returns.
void LaunchAtLoginStore::start() {
    refresh();
    if (!observeActivation_) return;
    activation_ = ui::Application::shared().subscribeDidBecomeActive([weak = weak_from_this()] {
        spawn(ui::Application::shared().executor(), [weak]() -> Task<void> {
            if (auto store = weak.lock()) store->refresh();
            co_return;
        });
    });
}

std::string LaunchAtLoginStore::approvalMessage() {
    return L10n::text("请在桌面设置的自动启动中允许开机自启。");
}

// The four subscriptions share one copy of the observer and end together when the returned
// subscription does. An operation that sets several values can therefore call the observer several
// times.
Subscription LaunchAtLoginStore::subscribeWillChange(std::function<void()> observer) const {
    auto shared = std::make_shared<std::function<void()>>(std::move(observer));
    auto subscriptions = std::make_shared<std::array<Subscription, 4>>(std::array<Subscription, 4>{
        state_.subscribe([shared](const auto&) { (*shared)(); }),
        isChanging_.subscribe([shared](const auto&) { (*shared)(); }),
        message_.subscribe([shared](const auto&) { (*shared)(); }),
        loginSelection_.subscribe([shared](const auto&) { (*shared)(); }),
    });
    return Subscription([subscriptions] {
        for (Subscription& subscription : *subscriptions) subscription.reset();
    });
}

bool LaunchAtLoginStore::preferenceConfigured() const {
    return defaults_.boolean(preferenceConfiguredKey).value_or(false);
}

// Sets state, message and selection together. A failed read becomes `unavailable` with an error
// text, so callers need no handling of their own; a plain enabled or disabled result clears the
// message.
void LaunchAtLoginStore::readActualState() {
    try {
        LaunchAtLoginState read = backend_->readStatus();
        state_.set(read);
        message_.set(read == LaunchAtLoginState::requiresApproval ? approvalMessage()
                     : read == LaunchAtLoginState::unavailable
                         ? LaunchAtLoginError(LaunchAtLoginError::readFailed).text()
                         : std::string());
    } catch (...) {
        state_.set(LaunchAtLoginState::unavailable);
        message_.set(errorText(std::current_exception(), LaunchAtLoginError::readFailed));
    }
    updateLoginSelection();
}

// A pending choice wins, then the default "on" while no preference is settled, then the real
// state. With "off" pending and the item enabled, the selection is thus off. Awaiting approval
// counts as on.
void LaunchAtLoginStore::updateLoginSelection() {
    if (auto pending = defaults_.boolean(pendingLoginSelectionKey)) {
        loginSelection_.set(*pending);
    } else if (!preferenceConfigured()) {
        loginSelection_.set(true);
    } else {
        loginSelection_.set(state_.get() == LaunchAtLoginState::enabled ||
                            state_.get() == LaunchAtLoginState::requiresApproval);
    }
}

// A reading in the middle of a change would overwrite the cleared message and might show a state
// about to be replaced.
void LaunchAtLoginStore::refresh() {
    if (!isChanging_.get()) readActualState();
}

void LaunchAtLoginStore::setLoginSelection(bool selected) {
    if (isChanging_.get()) return;
    defaults_.set(pendingLoginSelectionKey, selected);
    loginSelection_.set(selected);
}

Task<void> LaunchAtLoginStore::setEnabled(bool enabled) {
    if (isChanging_.get()) co_return;
    // Written before the change is tried, so that the user's choice holds even when it fails.
    defaults_.set(preferenceConfiguredKey, true);
    // A pending choice left here would be applied at the next login and undo this switch.
    defaults_.remove(pendingLoginSelectionKey);
    co_await changeEnabled(enabled);
}

// Awaiting approval satisfies a request for "on", since the rest is up to the user, but not one
// for "off". `unavailable` satisfies neither.
bool LaunchAtLoginStore::met(bool requested) const {
    LaunchAtLoginState now = state_.get();
    if (requested) return now == LaunchAtLoginState::enabled || now == LaunchAtLoginState::requiresApproval;
    return now == LaunchAtLoginState::disabled;
}

// Back-end failures end here as a message and a record; callers learn the outcome from the state,
// through `met`.
Task<void> LaunchAtLoginStore::changeEnabled(bool enabled) {
    if (isChanging_.get()) co_return;
    isChanging_.set(true);
    message_.set("");
    std::exception_ptr failure;
    try {
        co_await backend_->setEnabled(enabled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Called directly, because `refresh` does nothing while `isChanging_` is set.
        readActualState();
        LaunchAtLoginState wanted = enabled ? LaunchAtLoginState::enabled : LaunchAtLoginState::disabled;
        // The back-end may return normally without the item having changed. The approval text just
        // set by the reading is kept, as it tells the user what to do.
        if (state_.get() != LaunchAtLoginState::requiresApproval && state_.get() != wanted) {
            message_.set(LaunchAtLoginError(LaunchAtLoginError::updateFailed).text());
        }
    } else {
        record_("loginItem.changeFailed", {{"requested", flag(enabled)}, {"error", DiagnosticLog::errorCode(failure)}});
        // The reading comes before the failure text, because it sets the message itself and would
        // wipe that text.
        readActualState();
        if (state_.get() != LaunchAtLoginState::requiresApproval) {
            message_.set(errorText(failure, LaunchAtLoginError::updateFailed));
        }
    }
    record_("loginItem.changed", {{"requested", flag(enabled)}, {"state", std::string(name(state_.get()))}});
    // Lowered last, so that no other change can start before state and message are final.
    isChanging_.set(false);
}

// The pending key must be gone before the selection is derived, or the old choice would still win.
void LaunchAtLoginStore::finishApplying() {
    defaults_.set(preferenceConfiguredKey, true);
    defaults_.remove(pendingLoginSelectionKey);
    updateLoginSelection();
}

Task<void> LaunchAtLoginStore::applyAfterSuccessfulLogin() {
    if (isChanging_.get()) co_return;
    auto pending = defaults_.boolean(pendingLoginSelectionKey);
    if (!pending) {
        co_await applyDefaultIfNeeded();
        co_return;
    }
    readActualState();
    // Already as chosen: the keys are settled without calling the back-end to change anything.
    if (met(*pending)) {
        finishApplying();
        co_return;
    }
    co_await changeEnabled(*pending);
    // Unmet: both keys stay, so that the next successful login tries again.
    if (met(*pending)) finishApplying();
}

// Settles the preference only once launch at login is on or awaiting approval. If the change fails
// or the state is unavailable, the key stays unset and the next successful login tries again.
Task<void> LaunchAtLoginStore::applyDefaultIfNeeded() {
    if (isChanging_.get() || preferenceConfigured()) co_return;
    readActualState();
    switch (state_.get()) {
        case LaunchAtLoginState::disabled:
            co_await changeEnabled(true);
            if (met(true)) defaults_.set(preferenceConfiguredKey, true);
            break;
        case LaunchAtLoginState::enabled:
        case LaunchAtLoginState::requiresApproval:
            defaults_.set(preferenceConfiguredKey, true);
            break;
        case LaunchAtLoginState::unavailable:
            break;
    }
}

void LaunchAtLoginStore::openSystemSettings() {
    backend_->openSystemSettings();
}

}  // namespace velora

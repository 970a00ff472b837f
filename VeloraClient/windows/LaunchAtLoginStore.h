#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/windows/LaunchAtLoginBackend.h"
#include "VeloraClient/windows/LaunchAtLoginState.h"
#include "runtime/Published.h"
#include "runtime/Subscription.h"
#include "runtime/Task.h"

namespace velora {

class UserDefaults;

// The launch-at-login state the windows show, and the only caller of the back-end: it switches the
// login item on request, keeps a choice made in the login window for the next successful login,
// and switches launch at login on once by default after the first one. Main thread; at most one
// change runs at a time, and while it runs every operation but `openSystemSettings` does nothing.
class LaunchAtLoginStore : public std::enable_shared_from_this<LaunchAtLoginStore> {
public:
    using Recorder = std::function<void(std::string_view event, DiagnosticLog::Fields fields)>;

    struct Settings {
        // Absent: the system back-end.
        std::shared_ptr<LaunchAtLoginBackend> backend;
        // Absent: the standard user defaults.
        UserDefaults* defaults = nullptr;
        // Re-read the state whenever the application becomes active.
        bool observeActivation = true;
        // Absent: the shared diagnostic log.
        Recorder record;
    };

    static constexpr std::string_view preferenceConfiguredKey = "launchAtLogin.preferenceConfigured.v1";
    static constexpr std::string_view pendingLoginSelectionKey = "launchAtLogin.pendingLoginSelection.v1";

    // The application's store: the system back-end, the standard defaults, activation observed.
    static const std::shared_ptr<LaunchAtLoginStore>& shared();
    static std::shared_ptr<LaunchAtLoginStore> make(Settings settings);

    // The text shown while the system waits for the user's approval.
    static std::string approvalMessage();

    // Published: each change is announced before it is stored.
    const Published<LaunchAtLoginState>& state() const { return state_; }
    const Published<bool>& isChanging() const { return isChanging_; }
    const Published<std::string>& message() const { return message_; }
    const Published<bool>& loginSelection() const { return loginSelection_; }
    // One announcement before any of the four changes.
    [[nodiscard]] Subscription subscribeWillChange(std::function<void()> observer) const;

    void refresh();
    // A choice in the login window, applied after the next successful login.
    void setLoginSelection(bool selected);
    // The user's direct switch in the settings window.
    Task<void> setEnabled(bool enabled);
    // The pending login-window choice, or the one-time default.
    Task<void> applyAfterSuccessfulLogin();
    void openSystemSettings();

private:
    explicit LaunchAtLoginStore(Settings settings);
    void start();

    Task<void> applyDefaultIfNeeded();
    void readActualState();
    void updateLoginSelection();
    Task<void> changeEnabled(bool enabled);
    bool met(bool requested) const;
    void finishApplying();
    bool preferenceConfigured() const;

    std::shared_ptr<LaunchAtLoginBackend> backend_;
    UserDefaults& defaults_;
    bool observeActivation_;
    Recorder record_;
    Published<LaunchAtLoginState> state_{LaunchAtLoginState::disabled};
    Published<bool> isChanging_{false};
    Published<std::string> message_;
    Published<bool> loginSelection_{true};
    Subscription activation_;
};

}  // namespace velora

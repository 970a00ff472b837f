#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"
#include "VeloraClient/windows/LaunchAtLoginControl.h"
#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "VeloraClient/windows/LoginTitleWindow.h"
#include "VeloraClient/windows/SourceSheet.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/Constraint.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TextField.h"
#include "runtime/Task.h"

namespace velora {

// The sign-in window. It signs nobody in and changes no configuration itself: it hands the form to
// `onLogin` and a confirmed source address to the callback set with `setOnConfigureSource`. A
// double-click on its title text sends the diagnostic log to the first secure login origin. Made
// once by the menu-bar application and kept for the run; closing only hides it. Main thread.
class LoginPanel : public std::enable_shared_from_this<LoginPanel> {
public:
    using LogSender =
        std::function<Task<std::string>(DiagnosticLogUpload::Destination destination, std::string appVersion)>;

    // What the window reads from the rest of the application; every part unset takes the real one.
    struct Environment {
        std::shared_ptr<LaunchAtLoginStore> launchAtLoginStore;
        // The installation's device code; throws when there is none.
        std::function<std::string()> deviceCode;
        // The domain configuration in force: its website origin and its login origins in order.
        std::function<std::string()> websiteURL;
        std::function<std::vector<std::string>()> loginOrigins;
        // The current source address of the domain configuration.
        std::function<std::string()> sourceAddress;
        std::function<std::shared_ptr<SourceSheet>()> makeSourceSheet;
        // Sends the log; the uploader made on first use with its default session and snapshot.
        LogSender sendLog;
    };

    static std::shared_ptr<LoginPanel> make(Environment environment = {});

    // Called with the e-mail and password exactly as typed.
    std::function<void(std::string email, std::string password)> onLogin;
    // Called with the address confirmed in the source sheet; returns whether the update succeeded.
    void setOnConfigureSource(std::function<Task<bool>(std::string address)> callback);

    // Fills and shows the window: a non-empty e-mail replaces the field's text, the password is
    // emptied, and the message line shows `message` or else the launch-at-login store's message.
    void show(const std::string& email = "", const std::string& message = "");
    void setMessage(const std::string& text);
    void setBusy(bool busy);
    // Empties the password and hides the window (kept for the next show).
    void close();
    // Empties the e-mail, the password and the message line.
    void clear();

    // For tests and the toolkit.
    LoginTitleWindow& window() const { return *window_; }
    ui::TextField& emailField() const { return *email_; }
    ui::TextField& passwordField() const { return *password_; }
    ui::Button& loginButton() const { return *loginButton_; }
    ui::Button& registerButton() const { return *registerButton_; }
    ui::Button& forgotPasswordLink() const { return *forgot_; }
    ui::Button& sourceButton() const { return *sourceButton_; }
    ui::Label& messageLine() const { return *message_; }
    ui::ProgressIndicator& spinner() const { return *spinner_; }
    LaunchAtLoginControl& launchAtLogin() const { return *launchAtLogin_; }
    const std::vector<ui::Constraint>& constraints() const { return constraints_; }

private:
    explicit LoginPanel(Environment environment);
    void build();
    void layout(ui::Size content);
    std::string baseTitle() const;
    std::string typedEmail() const;
    std::string typedPassword() const;
    void updateButton();

    void focusPassword();
    void submit();
    void openRegistration();
    void configureSource();
    Task<bool> submitSource(std::string address);

    void confirmLogUpload();
    Task<void> uploadLogs(DiagnosticLogUpload::Destination destination);
    Task<void> showLogUploadResult(std::string text, std::optional<std::string> reportID);

    Environment environment_;
    std::shared_ptr<LoginTitleWindow> window_;
    std::shared_ptr<ui::TextField> email_;
    std::shared_ptr<ui::TextField> password_;
    std::shared_ptr<ui::Button> loginButton_;
    std::shared_ptr<ui::Button> registerButton_;
    std::shared_ptr<ui::Button> forgot_;
    std::shared_ptr<ui::Label> message_;
    std::shared_ptr<ui::ProgressIndicator> spinner_;
    std::shared_ptr<ui::Button> sourceButton_;
    std::shared_ptr<ui::StackView> fields_;
    std::shared_ptr<ui::StackView> buttons_;
    std::shared_ptr<LaunchAtLoginControl> launchAtLogin_;
    std::vector<ui::Constraint> constraints_;

    bool busy_ = false;
    bool configuringSource_ = false;
    bool uploadingLogs_ = false;
    double logUploadRetryTime_ = 0;
    std::optional<DiagnosticLogUpload> logUploader_;
    std::shared_ptr<SourceSheet> sourcePanel_;
    std::function<Task<bool>(std::string)> onConfigureSource_;
};

}  // namespace velora

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "platform/ui/Button.h"
#include "platform/ui/Constraint.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "runtime/Task.h"

namespace velora {

// The sheet in which the user types the HTTPS address the domain configuration is downloaded
// from. It validates and downloads nothing itself: `onSubmit` applies the typed text (true: applied
// and saved; false: the store's last update error says why; an error: refused). The sheet shows
// the progress and the outcome, closes itself after success or Cancel and then calls `onClose`
// once. One instance serves one opening. Main thread only; made with `make`.
class DomainSourcePanel : public std::enable_shared_from_this<DomainSourcePanel> {
public:
    // `store` answers the last update error after a false result; absent: the shared store, read
    // only then.
    static std::shared_ptr<DomainSourcePanel> make(std::shared_ptr<DomainConfigurationStore> store = nullptr);

    // Set before the user can press OK; called on the main thread, may suspend.
    std::function<Task<bool>(std::string address)> onSubmit;
    // Called once, after the sheet window has closed.
    std::function<void()> onClose;

    // Shows the sheet on `parent` with an empty field; `address` is the source in force, of which
    // the help text shows the beginning.
    void open(ui::Window& parent, std::string_view address);

    // The first 16 user-perceived characters of the address (all of it when shorter).
    static std::string displayAddress(std::string_view address);
    // What the field's editor holds while it is being edited, else its value; the edit is then
    // committed. Passed on as it is, untrimmed.
    static std::string submissionValue(ui::TextField& field);

    // The OK button and Return.
    void submit();
    // The Cancel button and Escape.
    void cancelSheet();

    // For tests and the toolkit.
    ui::Window& window() const { return *window_; }
    ui::TextField& address() const { return *address_; }
    ui::Label& help() const { return *help_; }
    ui::Label& message() const { return *message_; }
    ui::Button& confirm() const { return *confirm_; }
    ui::Button& cancel() const { return *cancel_; }
    ui::ProgressIndicator& spinner() const { return *spinner_; }
    bool working() const { return working_; }
    bool finishing() const { return finishing_; }
    // The layout's constraint table, for checking the frames.
    const std::vector<ui::Constraint>& constraints() const { return constraints_; }

private:
    explicit DomainSourcePanel(std::shared_ptr<DomainConfigurationStore> store);
    void build();
    void layout(ui::Size content);
    void showMessage(const std::string& text, ui::ColorRole color);
    void updateControls();
    void finish(ui::Response response);
    Task<void> runSubmission(std::string text);
    std::string lastUpdateErrorMessage() const;

    std::shared_ptr<DomainConfigurationStore> store_;
    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::TextField> address_;
    std::shared_ptr<ui::Label> help_;
    std::shared_ptr<ui::Label> message_;
    std::shared_ptr<ui::Button> confirm_;
    std::shared_ptr<ui::Button> cancel_;
    std::shared_ptr<ui::ProgressIndicator> spinner_;
    std::shared_ptr<ui::View> spacer_;
    std::shared_ptr<ui::StackView> buttons_;
    std::shared_ptr<ui::StackView> stack_;
    std::vector<ui::Constraint> constraints_;
    bool working_ = false;
    // Never cleared: a panel serves one opening.
    bool finishing_ = false;
};

}  // namespace velora

/*
 * Runs the login window: the e-mail and password form, the compact launch-at-login checkbox, the
 * sheet for the configuration address and the upload of diagnostic logs. The owner supplies the
 * login and configuration callbacks and reports progress through `setBusy`; `updateButton` turns
 * the two working flags and the typed texts into what is enabled. Log upload goes from a double
 * click on the title through a confirmation to `uploadLogs` and ends in a result alert. Callbacks
 * kept by the widgets hold the panel weakly, and UI work is expected on the main thread.
 */
#include "VeloraClient/windows/LoginPanel.h"

#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/configuration-documents/domain-source-sheet/DomainSourcePanel.h"
#include "VeloraClient/notices/WebsiteLink.h"
#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/ConfirmDiagnosticLogUpload.h"
#include "VeloraClient/windows/UploadTiming.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"
#include "platform/workspace/Workspace.h"
#include "runtime/TaskHandle.h"

namespace velora {

namespace {

// The height follows from the column laid out below: 52 above the fields, 80 for them, 14 + 22 for
// the link row, 16 + 32 for the buttons and 12 + 42 for the message make 270, which leaves 8 at
// the bottom.
constexpr ui::Size loginContentSize{420, 278};
constexpr double fieldWidth = 300;
constexpr double fieldHeight = 32;
constexpr double fieldSpacing = 16;
constexpr double buttonWidth = 90;
constexpr double buttonHeight = 32;
constexpr double buttonSpacing = 22;
constexpr double linkHeight = 22;
constexpr double messageWidth = 340;
constexpr double messageHeight = 42;
constexpr double spinnerSide = 16;

// The label is given twice because a placeholder disappears once text is typed, while the
// accessibility label remains.
std::shared_ptr<ui::TextField> makeField(std::shared_ptr<ui::TextField> field, const std::string& label) {
    field->setPlaceholder(label);
    field->setAccessibilityLabel(label);
    field->setFont(ui::Font::system(15));
    field->setStackSizing({.width = fieldWidth, .height = fieldHeight});
    return field;
}

// The domain-source sheet behind the source button.
class DomainSourceSheet final : public SourceSheet {
public:
    // The callbacks are copied to the inner panel at this point, so they must be set before
    // `open`; later assignments would not reach it.
    void open(ui::Window& window, const std::string& address) override {
        panel_->onSubmit = onSubmit;
        panel_->onClose = onClose;
        panel_->open(window, address);
    }

private:
    std::shared_ptr<DomainSourcePanel> panel_ = DomainSourcePanel::make();
};

}  // namespace

std::shared_ptr<LoginPanel> LoginPanel::make(Environment environment) {
    auto panel = std::shared_ptr<LoginPanel>(new LoginPanel(std::move(environment)));
    // `build` hands out weak references to the panel, which exist only once the shared_ptr above
    // owns it.
    panel->build();
    return panel;
}

LoginPanel::LoginPanel(Environment environment)
    : environment_(std::move(environment)),
      window_(LoginTitleWindow::make(loginContentSize, {.titled = true, .closable = true})),
      email_(makeField(ui::TextField::make(), L10n::text("邮箱"))),
      password_(makeField(ui::TextField::makeSecure(), L10n::text("密码"))),
      loginButton_(ui::Button::push(L10n::text("登录"))),
      registerButton_(ui::Button::push(L10n::text("注册"))),
      forgot_(ui::Button::push(L10n::text("忘记密码"))),
      message_(ui::Label::wrapping()),
      spinner_(ui::ProgressIndicator::spinner(ui::ControlSize::small)),
      sourceButton_(ui::Button::push("T")) {
    // Each service left empty gets the application's own, so later code can call these without
    // checking. `sendLog` is the exception: `uploadLogs` tests it and falls back to its own
    // uploader.
    if (!environment_.launchAtLoginStore) environment_.launchAtLoginStore = LaunchAtLoginStore::shared();
    if (!environment_.deviceCode)
        environment_.deviceCode = [] { return InstallationIdentityStore::shared().deviceCode(); };
    if (!environment_.websiteURL) {
        // Looked up at each call, so a configuration loaded while the window is open takes effect
        // without rebuilding the panel.
        environment_.websiteURL = [] { return DomainConfigurationStore::shared()->current().get().websiteURL(); };
    }
    if (!environment_.loginOrigins) {
        environment_.loginOrigins = [] {
            std::vector<std::string> origins;
            for (const auto& domain : DomainConfigurationStore::shared()->current().get().loginDomains()) {
                origins.push_back(domain.url);
            }
            return origins;
        };
    }
    if (!environment_.sourceAddress) {
        environment_.sourceAddress = [] { return DomainConfigurationStore::shared()->sourceURL().get(); };
    }
    if (!environment_.makeSourceSheet) {
        environment_.makeSourceSheet = []() -> std::shared_ptr<SourceSheet> {
            return std::make_shared<DomainSourceSheet>();
        };
    }
}

std::string LoginPanel::baseTitle() const {
    return L10n::text("泰摩拉云服务") + " v" + ClientVersion::display();
}

void LoginPanel::build() {
    window_->setTitle(baseTitle());
    window_->onTitleDoubleClick = [weak = weak_from_this()] {
        if (auto panel = weak.lock()) panel->confirmLogUpload();
    };

    auto weak = weak_from_this();
    // Wraps a method as a callback that checks the thread and does nothing once the panel is gone.
    // The panel owns the widgets that store these callbacks, so a strong capture would form a
    // cycle.
    auto action = [weak](void (LoginPanel::*method)(), const char* name) {
        return [weak, method, name] {
            ui::assertMainThread(name);
            if (auto panel = weak.lock()) (panel.get()->*method)();
        };
    };
    // Run on every edit of either field, so the login button follows the typed text.
    auto changed = action(&LoginPanel::updateButton, "LoginPanel text change");
    email_->setOnAction(action(&LoginPanel::focusPassword, "LoginPanel focusPassword"));
    email_->setOnTextChanged(changed);
    password_->setOnAction(action(&LoginPanel::submit, "LoginPanel submit"));
    password_->setOnTextChanged(changed);

    loginButton_->setOnAction(action(&LoginPanel::submit, "LoginPanel submit"));
    loginButton_->setControlSize(ui::ControlSize::large);
    loginButton_->setKeyEquivalent(std::string(ui::returnKeyEquivalent));
    loginButton_->setStackSizing({.width = buttonWidth, .height = buttonHeight});
    registerButton_->setOnAction(action(&LoginPanel::openRegistration, "LoginPanel openRegistration"));
    registerButton_->setControlSize(ui::ControlSize::large);
    registerButton_->setStackSizing({.width = buttonWidth, .height = buttonHeight});

    // Opens the same website page as the register button.
    forgot_->setOnAction(action(&LoginPanel::openRegistration, "LoginPanel openRegistration"));
    forgot_->setBezel(ui::BezelStyle::none);
    forgot_->setAttributes(ui::AttributedTitle{ui::Font::system(12), {ui::ColorRole::link}, true});
    forgot_->setCursor(ui::Cursor::pointingHand);
    forgot_->setAccessibilityLabel(forgot_->title());

    message_->setFont(ui::Font::system(12));
    message_->setTextColor({ui::ColorRole::secondaryLabel});
    message_->setMaxLines(3);
    message_->setAlignment(ui::TextAlignment::center);
    spinner_->setDisplayedWhenStopped(false);

    sourceButton_->setOnAction(action(&LoginPanel::configureSource, "LoginPanel configureSource"));
    sourceButton_->setAttributes(ui::AttributedTitle{ui::Font{ui::FontKind::boldSystem, 14}, {}});
    sourceButton_->setToolTip("OSS 配置地址");
    sourceButton_->setAccessibilityLabel("OSS 配置地址");

    // In the compact form a click only saves a choice, which the store applies after a successful
    // login.
    launchAtLogin_ = LaunchAtLoginControl::make(true, environment_.launchAtLoginStore);
    // The status shares the message line with login messages, so whichever is set last is shown.
    launchAtLogin_->onMessage = [weak](const std::string& text) {
        if (auto panel = weak.lock()) panel->setMessage(text);
    };

    fields_ = ui::StackView::make(ui::Orientation::vertical, {email_, password_});
    fields_->setAlignment(ui::StackAlignment::centerX);
    fields_->setSpacing(fieldSpacing);
    buttons_ = ui::StackView::make(ui::Orientation::horizontal, {loginButton_, registerButton_});
    buttons_->setSpacing(buttonSpacing);

    ui::View& content = window_->contentView();
    // The element type is spelled out because the views have different classes and need converting
    // to the common base.
    for (const std::shared_ptr<ui::View>& view : std::initializer_list<std::shared_ptr<ui::View>>{
             fields_, launchAtLogin_->view(), forgot_, buttons_, message_, spinner_, sourceButton_}) {
        content.addSubview(view);
    }

    using ui::Anchor;
    using ui::Relation;
    auto root = content.shared_from_this();
    const auto& control = launchAtLogin_->view();
    // The same geometry as in `layout`, written as relations. A changed distance or size, such as
    // the 52 above the fields, has to be changed in both places.
    constraints_ = {
        {fields_, Anchor::width, Relation::equal, nullptr, Anchor::width, fieldWidth, "1 fields width"},
        {fields_, Anchor::centerX, Relation::equal, root, Anchor::centerX, 0, "2 fields centre x"},
        {fields_, Anchor::top, Relation::equal, root, Anchor::top, 52, "3 fields top"},
        {buttons_, Anchor::centerX, Relation::equal, root, Anchor::centerX, 0, "4 buttons centre x"},
        {forgot_, Anchor::trailing, Relation::equal, fields_, Anchor::trailing, 0, "5 link trailing"},
        {forgot_, Anchor::top, Relation::equal, fields_, Anchor::bottom, 14, "6 link top"},
        {forgot_, Anchor::height, Relation::equal, nullptr, Anchor::height, linkHeight, "7 link height"},
        {control, Anchor::leading, Relation::equal, fields_, Anchor::leading, 0, "8 control leading"},
        {control, Anchor::centerY, Relation::equal, forgot_, Anchor::centerY, 0, "9 control centre y"},
        {control, Anchor::trailing, Relation::lessOrEqual, forgot_, Anchor::leading, -8, "10 control trailing"},
        {buttons_, Anchor::top, Relation::equal, forgot_, Anchor::bottom, 16, "11 buttons top"},
        {message_, Anchor::centerX, Relation::equal, root, Anchor::centerX, 0, "12 message centre x"},
        {message_, Anchor::top, Relation::equal, buttons_, Anchor::bottom, 12, "13 message top"},
        {message_, Anchor::width, Relation::equal, nullptr, Anchor::width, messageWidth, "14 message width"},
        {message_, Anchor::height, Relation::equal, nullptr, Anchor::height, messageHeight, "15 message height"},
        {spinner_, Anchor::leading, Relation::equal, buttons_, Anchor::trailing, 10, "16 spinner leading"},
        {spinner_, Anchor::centerY, Relation::equal, buttons_, Anchor::centerY, 0, "17 spinner centre y"},
        {spinner_, Anchor::width, Relation::equal, nullptr, Anchor::width, spinnerSide, "18 spinner width"},
        {spinner_, Anchor::height, Relation::equal, nullptr, Anchor::height, spinnerSide, "19 spinner height"},
        {sourceButton_, Anchor::leading, Relation::equal, root, Anchor::leading, 12, "20 source leading"},
        {sourceButton_, Anchor::top, Relation::equal, root, Anchor::top, 8, "21 source top"},
        {sourceButton_, Anchor::width, Relation::equal, nullptr, Anchor::width, 30, "22 source width"},
        {sourceButton_, Anchor::height, Relation::equal, nullptr, Anchor::height, 26, "23 source height"},
    };
    window_->setLayout([weak](ui::Size size) {
        if (auto panel = weak.lock()) panel->layout(size);
    });

    // Tab runs through the form and the checkbox and back to the e-mail; the source button is
    // reached by the pointer only.
    window_->setKeyViewLoop(
        {email_, password_, loginButton_, registerButton_, forgot_, launchAtLogin_->keyView().shared_from_this()});
    window_->setInitialFirstResponder(email_);
    // Brings the enabled states in line from the start: with empty fields the login button is off,
    // and the source button is off until a callback is set.
    updateButton();
}

// Computes frames from the top down, with y growing upwards, so each row's bottom is the one above
// minus gap and height. For a height of 278 the bottoms are 146 for the fields, 110 for the link
// row, 62 for the buttons and 8 for the message.
void LoginPanel::layout(ui::Size content) {
    // From the top: the fields, the link row, the buttons and the message line.
    const double top = content.height;
    const double fieldsHeight = 2 * fieldHeight + fieldSpacing;
    const double fieldsX = (content.width - fieldWidth) / 2;
    const double fieldsBottom = top - 52 - fieldsHeight;
    fields_->setFrame({{fieldsX, fieldsBottom}, {fieldWidth, fieldsHeight}});
    fields_->layoutSubtreeIfNeeded();

    const double linkBottom = fieldsBottom - 14 - linkHeight;
    // The link's width depends on the language, so it is measured and the link is set flush with
    // the fields' right edge.
    const double linkWidth = forgot_->fittingSize().width;
    forgot_->setFrame({{fieldsX + fieldWidth - linkWidth, linkBottom}, {linkWidth, linkHeight}});

    const auto& control = launchAtLogin_->view();
    ui::Size controlSize = control->fittingSize();
    // The checkbox shares the row with the link and gives way to it, keeping a gap of 8. With a
    // link 50 wide, at most 300 - 50 - 8 = 242 remain.
    controlSize.width = std::min(controlSize.width, fieldWidth - linkWidth - 8);
    control->setFrame({{fieldsX, linkBottom + linkHeight / 2 - controlSize.height / 2}, controlSize});
    control->layoutSubtreeIfNeeded();

    const double rowWidth = 2 * buttonWidth + buttonSpacing;
    const double rowBottom = linkBottom - 16 - buttonHeight;
    buttons_->setFrame({{(content.width - rowWidth) / 2, rowBottom}, {rowWidth, buttonHeight}});
    buttons_->layoutSubtreeIfNeeded();
    // Sits 10 to the right of the centred button row. At a width of 420 the row is 202 wide and
    // ends at 311, so the spinner starts at 321.
    spinner_->setFrame({{(content.width + rowWidth) / 2 + 10, rowBottom + (buttonHeight - spinnerSide) / 2},
                        {spinnerSide, spinnerSide}});

    message_->setFrame(
        {{(content.width - messageWidth) / 2, rowBottom - 12 - messageHeight}, {messageWidth, messageHeight}});
    sourceButton_->setFrame({{12, top - 8 - 26}, {30, 26}});
}

// While the field is being edited the editor holds the newest text, so it is preferred to the
// field's stored value.
std::string LoginPanel::typedEmail() const {
    return email_->currentEditorText().value_or(email_->text());
}
std::string LoginPanel::typedPassword() const {
    return password_->currentEditorText().value_or(password_->text());
}

// The single place that derives what is enabled from `busy_`, `configuringSource_` and the typed
// texts. Code that changes one of these must call it, or the form shows an outdated state.
void LoginPanel::updateButton() {
    const bool working = busy_ || configuringSource_;
    email_->setEnabled(!working);
    password_->setEnabled(!working);
    sourceButton_->setEnabled(!working && static_cast<bool>(onConfigureSource_));
    // Only a login changes the title; configuring the source locks the form and turns the spinner
    // under the usual title.
    loginButton_->setTitle(busy_ ? L10n::text("登录中…") : L10n::text("登录"));
    if (working) {
        spinner_->start();
    } else {
        spinner_->stop();
    }
    // An e-mail of nothing but white space counts as missing, whereas white space in a password
    // counts as text. Trimming serves this test only.
    loginButton_->setEnabled(!working && !unicode::trimmed(typedEmail(), unicode::isWhiteSpace).empty() &&
                             !typedPassword().empty());
}

void LoginPanel::setOnConfigureSource(std::function<Task<bool>(std::string)> callback) {
    onConfigureSource_ = std::move(callback);
    updateButton();
}

// Prepares the form for another attempt and brings it to the front. An empty `email` keeps the
// address already typed, but the password is always cleared.
void LoginPanel::show(const std::string& email, const std::string& message) {
    ui::assertMainThread("LoginPanel::show");
    environment_.launchAtLoginStore->refresh();
    if (!email.empty()) email_->setText(email);
    password_->setText("");
    // Read from the store directly, because the checkbox passes on only texts that differ from its
    // last one and would stay silent about an unchanged status.
    message_->setText(message.empty() ? environment_.launchAtLoginStore->message().get() : message);
    // A window already on screen stays where the user put it.
    if (!window_->isVisible()) window_->center();
    window_->makeKeyAndOrderFront();
    ui::Application::shared().activateIgnoringOtherApps();
    std::string code;
    // A device code that cannot be obtained must not keep the login window from opening; a dash
    // takes its place in the title.
    try {
        code = environment_.deviceCode();
    } catch (...) {
        code = "—";
    }
    window_->setTitle(baseTitle() + " · " + L10n::text("设备码：", arg(code)));
    // Focus goes to the first thing still to be typed: the e-mail if there is none, otherwise the
    // password just cleared.
    window_->makeFirstResponder(typedEmail().empty() ? email_.get() : password_.get());
    updateButton();
}

void LoginPanel::setMessage(const std::string& text) {
    message_->setText(text);
}

void LoginPanel::setBusy(bool busy) {
    busy_ = busy;
    updateButton();
}

// Drops the password as soon as the window closes but keeps the e-mail for the next `show`;
// `clear` empties both.
void LoginPanel::close() {
    password_->setText("");
    window_->close();
}

void LoginPanel::clear() {
    email_->setText("");
    password_->setText("");
    message_->setText("");
}

void LoginPanel::focusPassword() {
    window_->makeFirstResponder(password_.get());
}

void LoginPanel::submit() {
    // Refreshed first: the typed texts may have changed since the last notification.
    updateButton();
    // Return in the password field arrives here without going through the button, so the button's
    // enabled state also stands guard against empty fields and a second login while one is
    // running.
    if (!loginButton_->enabled() || !onLogin) return;
    onLogin(typedEmail(), typedPassword());
}

void LoginPanel::openRegistration() {
    workspace::Workspace::shared().openURL(WebsiteLink::fresh(environment_.websiteURL()));
}

// Opens at most one sheet at a time: `sourcePanel_` is set while one is up and emptied by its
// `onClose`.
void LoginPanel::configureSource() {
    if (!sourceButton_->enabled() || sourcePanel_ || !environment_.makeSourceSheet) return;
    auto sheet = environment_.makeSourceSheet();
    if (!sheet) return;
    // Holds the sheet for as long as it is open, since the local pointer ends with this call. The
    // callbacks below are set before `open`, which copies them in the default sheet.
    sourcePanel_ = sheet;
    auto weak = weak_from_this();
    sheet->onClose = [weak] {
        ui::assertMainThread("LoginPanel source sheet close");
        if (auto panel = weak.lock()) panel->sourcePanel_.reset();
    };
    sheet->onSubmit = [weak](std::string address) -> Task<bool> {
        // The locked pointer stays in the coroutine and keeps the panel alive until the submission
        // has finished.
        auto panel = weak.lock();
        if (!panel) co_return false;
        co_return co_await panel->submitSource(std::move(address));
    };
    sheet->open(*window_, environment_.sourceAddress());
}

// Locks the form while the owner's callback works on the address. The result goes back to the
// sheet: true after an update, false for none, or the callback's own exception.
Task<bool> LoginPanel::submitSource(std::string address) {
    ui::assertMainThread("LoginPanel source submit");
    if (!onConfigureSource_) co_return false;
    configuringSource_ = true;
    updateButton();
    bool updated = false;
    // The exception is held back so that the flag is lowered and the form unlocked on every
    // outcome, then thrown on to the sheet.
    std::exception_ptr failure;
    try {
        updated = co_await onConfigureSource_(std::move(address));
    } catch (...) {
        failure = std::current_exception();
    }
    configuringSource_ = false;
    updateButton();
    if (failure) std::rethrow_exception(failure);
    if (updated) setMessage(L10n::text("更新泰摩拉配置文件成功"));
    co_return updated;
}

// Ignored when a sheet is already attached or an upload is running. A wait still in force, or the
// lack of a destination, is reported at once instead of asking for confirmation first.
void LoginPanel::confirmLogUpload() {
    if (!window_->isVisible() || window_->hasAttachedSheet() || uploadingLogs_) return;
    if (auto wait = remainingWholeSeconds(logUploadRetryTime_)) {
        // The task owns the panel, so the alert can still be shown if the caller lets go of it
        // meanwhile.
        spawn(ui::Application::shared().executor(), [self = shared_from_this(), wait]() -> Task<void> {
            co_await self->showLogUploadResult(
                L10n::errorMessage(std::make_exception_ptr(DiagnosticLogUpload::UploadError::rateLimitedFor(*wait))),
                std::nullopt);
        });
        return;
    }
    // Fixed before asking: a configuration changed while the sheet is up does not change it.
    auto destination = DiagnosticLogUpload::Destination::make(std::nullopt, std::nullopt, environment_.loginOrigins());
    if (!destination) {
        spawn(ui::Application::shared().executor(), [self = shared_from_this()]() -> Task<void> {
            co_await self->showLogUploadResult(L10n::text("没有可用的 HTTPS 日志上传入口。"), std::nullopt);
        });
        return;
    }
    // The confirmation may stay open for long and so holds the panel weakly; once accepted, the
    // task locks it for the whole upload.
    confirmDiagnosticLogUpload(*window_, [weak = weak_from_this(), destination = *destination] {
        spawn(ui::Application::shared().executor(), [weak, destination]() -> Task<void> {
            if (auto panel = weak.lock()) co_await panel->uploadLogs(destination);
        });
    });
}

Task<void> LoginPanel::uploadLogs(DiagnosticLogUpload::Destination destination) {
    ui::assertMainThread("LoginPanel::uploadLogs");
    // Tested again, because time has passed since `confirmLogUpload` looked at the flag.
    if (uploadingLogs_) co_return;
    uploadingLogs_ = true;
    std::string text;
    std::optional<std::string> reportID;
    try {
        if (environment_.sendLog) {
            reportID = co_await environment_.sendLog(destination, ClientVersion::version());
        } else {
            // Created at the first upload and then reused for later ones.
            if (!logUploader_) logUploader_.emplace(std::nullopt);
            reportID = co_await logUploader_->send(destination, ClientVersion::version());
        }
        text = L10n::text("日志已上传");
    } catch (const DiagnosticLogUpload::UploadError& error) {
        // The wait is stored as a point on the uptime scale: a limit of 60 seconds met at uptime
        // 1000 gives 1060, and until then `confirmLogUpload` shows the remaining time. Without a
        // given duration no wait is stored.
        if (error.value() == DiagnosticLogUpload::UploadError::rateLimited && error.retryAfterSeconds()) {
            logUploadRetryTime_ = uptimeSeconds() + static_cast<double>(*error.retryAfterSeconds());
        }
        text = L10n::errorMessage(error);
    } catch (...) {
        text = L10n::text("日志上传失败，请检查网络后重试。");
    }
    // Placed after the handlers because C++ forbids `co_await` inside a catch block. Each path has
    // set `text` by now, and `reportID` has a value only after a successful send.
    co_await showLogUploadResult(std::move(text), std::move(reportID));
    // Lowered only once the result has been presented, so a new upload cannot start before then.
    uploadingLogs_ = false;
}

// Shows the outcome as a sheet when the window can take one, otherwise as a modal alert. The
// report number, if there is one, is selectable and comes with a copy button.
Task<void> LoginPanel::showLogUploadResult(std::string text, std::optional<std::string> reportID) {
    auto alert = ui::Alert::make();
    alert->setMessageText(L10n::text("上传日志"));
    alert->setInformativeText(text);
    if (reportID) {
        auto label = ui::Label::make(L10n::text("报告编号：", arg(*reportID)));
        label->setSelectable(true);
        label->setFrame({{}, label->fittingSize()});
        alert->setAccessoryView(label);
    }
    alert->addButton(L10n::text("确定"));
    if (reportID) alert->addButton(L10n::text("复制"));
    // Captures the number by value, because with a sheet this coroutine has ended by the time the
    // user answers.
    auto handle = [reportID](ui::Response response) {
        ui::assertMainThread("LoginPanel upload result");
        // Responses count up from the first button in the order they were added, so first + 1 is
        // the copy button; anything else just dismisses the alert.
        if (response != ui::alertFirstButton + 1 || !reportID) return;
        pasteboard::Pasteboard& board = pasteboard::Pasteboard::general();
        board.clearContents();
        board.setString(*reportID);
    };
    // A hidden window or one with a sheet attached cannot present this alert, so the modal form
    // below takes over. The sheet path returns at once, while the modal one waits for the answer.
    if (window_->isVisible() && !window_->hasAttachedSheet()) {
        alert->beginSheet(*window_, handle);
        co_return;
    }
    handle(co_await alert->runModal());
}

}  // namespace velora

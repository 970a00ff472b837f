/*
 * Shows the decrypted diagnostic log in a window after a password is entered. The button and the
 * password field both lead to `load`, which starts a coroutine on the application's executor; the
 * coroutine hands the read to the background and then puts the text or an error message in the
 * window. `generation_` ties a result to the request that asked for it: starting a load or closing
 * the window replaces it, and a result with an old token is dropped.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogPanel.h"

#include <exception>
#include <optional>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"
#include "runtime/RunInBackground.h"
#include "runtime/TaskHandle.h"

namespace velora {

namespace {
constexpr double margin = 20;
constexpr double spacing = 12;
constexpr double passwordMinWidth = 220;
constexpr double scrollMinHeight = 200;
}  // namespace

// Building is a separate step because `weak_from_this` yields nothing until a shared_ptr owns the
// panel, so the delegate and the actions could not be set from the constructor.
std::shared_ptr<DiagnosticLogPanel> DiagnosticLogPanel::make(Reader read) {
    // The shared log is looked up when a read runs, so making the panel does not create it.
    if (!read) read = [](std::string_view password) { return DiagnosticLog::shared().read(password); };
    auto panel = std::shared_ptr<DiagnosticLogPanel>(new DiagnosticLogPanel(std::move(read)));
    panel->build();
    return panel;
}

DiagnosticLogPanel::DiagnosticLogPanel(Reader read)
    : read_(std::move(read)),
      window_(ui::Window::make({760, 480}, {.titled = true, .closable = true, .resizable = true})),
      password_(ui::TextField::makeSecure()),
      unlock_(ui::Button::push(L10n::text("解密 / 刷新日志"))),
      status_(ui::Label::make()),
      text_(ui::TextView::make()),
      generation_(crypto::Uuid::random()) {}

void DiagnosticLogPanel::build() {
    window_->setTitle(L10n::text("开发诊断日志"));
    window_->setDelegate(weak_from_this());
    window_->setMinSize({560, 320});

    password_->setPlaceholder(L10n::text("输入日志解密密钥"));
    password_->setAccessibilityLabel(L10n::text("输入日志解密密钥"));
    password_->setStackSizing({.minWidth = passwordMinWidth, .grows = true});
    // Held weakly because the panel owns the controls that store this action; a shared pointer
    // here would form a cycle and keep the panel alive.
    auto action = [weak = weak_from_this()] {
        if (auto panel = weak.lock()) panel->load();
    };
    unlock_->setOnAction(action);
    password_->setOnAction(action);

    row_ = ui::StackView::make(ui::Orientation::horizontal, {password_, unlock_});
    row_->setSpacing(spacing);
    row_->setStackSizing({.fills = true});

    text_->setFrame({{0, 0}, {700, 350}});
    text_->setEditable(false);
    text_->setFont(ui::Font::monospaced(12));
    text_->setTracksWidth(true);
    text_->setTextContainerInset({8, 8});
    scroll_ = ui::ScrollView::make(text_);
    scroll_->setHasVerticalScroller(true);
    scroll_->setBordered(true);
    scroll_->setStackSizing({.minHeight = scrollMinHeight, .grows = true, .fills = true});

    stack_ = ui::StackView::make(ui::Orientation::vertical, {row_, status_, scroll_});
    stack_->setAlignment(ui::StackAlignment::leading);
    stack_->setSpacing(spacing);
    window_->contentView().addSubview(stack_);

    auto content = window_->contentView().shared_from_this();
    using ui::Anchor;
    using ui::Relation;
    constraints_ = {
        {stack_, Anchor::leading, Relation::equal, content, Anchor::leading, margin, "stack leading"},
        {stack_, Anchor::trailing, Relation::equal, content, Anchor::trailing, -margin, "stack trailing"},
        {stack_, Anchor::top, Relation::equal, content, Anchor::top, margin, "stack top"},
        {stack_, Anchor::bottom, Relation::equal, content, Anchor::bottom, -margin, "stack bottom"},
        {row_, Anchor::width, Relation::equal, stack_, Anchor::width, 0, "row width"},
        {password_, Anchor::width, Relation::greaterOrEqual, nullptr, Anchor::width, passwordMinWidth,
         "password width"},
        {scroll_, Anchor::width, Relation::equal, stack_, Anchor::width, 0, "scroll width"},
        {scroll_, Anchor::height, Relation::greaterOrEqual, nullptr, Anchor::height, scrollMinHeight, "scroll height"},
    };
    window_->setLayout([this](ui::Size content) { layout(content); });
}

void DiagnosticLogPanel::layout(ui::Size content) {
    // A content size of 760 by 480 gives the stack 720 by 440, starting at (20, 20).
    stack_->setFrame({{margin, margin}, {content.width - 2 * margin, content.height - 2 * margin}});
    stack_->layoutSubtreeIfNeeded();
}

void DiagnosticLogPanel::show() {
    // Centred only when hidden, so showing an open panel again leaves it where the user moved it.
    if (!window_->isVisible()) window_->center();
    window_->makeKeyAndOrderFront();
    window_->makeFirstResponder(password_.get());
}

void DiagnosticLogPanel::load() {
    // The disabled button doubles as the busy flag. The check is needed because the password field
    // runs the same action without going through the button.
    if (!unlock_->enabled()) return;
    // Text still being edited may not have reached the field, so the editor's text wins when there
    // is one.
    std::string typed = password_->currentEditorText().value_or(password_->text());
    password_->validateEditing();
    generation_ = crypto::Uuid::random();
    crypto::Uuid token = generation_;
    // Cleared before the read starts, so a failed attempt does not leave rows from an earlier one
    // on screen.
    text_->setText("");
    unlock_->setEnabled(false);
    status_->setText(L10n::text("正在解密日志…"));

    // The running read holds the panel until its result is in.
    spawn(ui::Application::shared().executor(),
          [self = shared_from_this(), typed = std::move(typed), token]() -> Task<void> {
              co_await self->readAndShow(typed, token);
          });
}

// Takes its arguments by value, so they live in the coroutine's frame across the suspension.
Task<void> DiagnosticLogPanel::readAndShow(std::string typed, crypto::Uuid token) {
    std::optional<std::string> log;
    std::exception_ptr error;
    // A named local: g++ 12 mishandles a capturing lambda made inside the co_await expression.
    auto work = [read = read_, typed = std::move(typed)] { return read(typed); };
    try {
        log = co_await runInBackground(std::move(work));
    } catch (...) {
        // Only kept here, so that a failure passes the token check below just as a result does.
        error = std::current_exception();
    }
    // Must come before any change to the window. If a load with token A is running, closing sets B
    // and a new load sets C; when A's read ends it sees C and leaves, without enabling the button
    // that the newer load disabled.
    if (generation_ != token) co_return;
    unlock_->setEnabled(true);
    if (log) {
        text_->setText(*log);
        // An empty log is a successful read and gets its own message, not the error one.
        status_->setText(log->empty() ? L10n::text("暂无日志") : L10n::text("日志已解密，仅在本窗口显示。"));
        co_return;
    }
    bool incorrectKey = false;
    try {
        // `error` is set whenever `log` is absent, so there is always something to rethrow.
        // Damaged lines and file errors share the general message; only a wrong key is told apart.
        std::rethrow_exception(error);
    } catch (const DiagnosticLog::ReadError& readError) {
        incorrectKey = readError.value() == DiagnosticLog::ReadError::incorrectKey;
    } catch (...) {
    }
    status_->setText(incorrectKey ? L10n::text("密钥不正确") : L10n::text("无法读取日志，文件可能损坏或无法访问。"));
}

void DiagnosticLogPanel::windowWillClose() {
    window_->makeFirstResponder(nullptr);
    // A running read is not cancelled here; the new token makes its result stale, so decrypted
    // text cannot appear in the closed window. That read will then skip enabling the button, which
    // is why it is done below.
    generation_ = crypto::Uuid::random();
    password_->setText("");
    text_->setText("");
    status_->setText("");
    unlock_->setEnabled(true);
}

}  // namespace velora

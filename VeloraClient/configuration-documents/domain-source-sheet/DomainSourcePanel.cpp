/*
 * Runs a sheet in which the user types the address of the configuration source. make builds the
 * views, open attaches the window to a parent, and submit reads the field and spawns
 * runSubmission, which awaits the owner's onSubmit and shows the outcome. Success and cancel both
 * go through finish, which ends the sheet; the handler given in open then closes the window and
 * calls onClose. Two flags gate the controls: working_ covers a running submission, finishing_ a
 * sheet that is ending.
 */
#include "VeloraClient/configuration-documents/domain-source-sheet/DomainSourcePanel.h"

#include <exception>
#include <utility>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"
#include "platform/unicode/Unicode.h"
#include "runtime/TaskHandle.h"

namespace velora {

namespace {

constexpr ui::Size contentSize{560, 230};
constexpr double sideMargin = 24;
constexpr double topMargin = 20;
constexpr double spacing = 12;
constexpr double fieldHeight = 28;
constexpr double messageMinHeight = 48;
constexpr double buttonWidth = 90;
constexpr double spinnerSide = 16;
constexpr std::size_t shownAddressLength = 16;

}  // namespace

// build is a second step because weak_from_this gives an empty pointer until a shared_ptr owns the
// object, which is not yet so in the constructor.
std::shared_ptr<DomainSourcePanel> DomainSourcePanel::make(std::shared_ptr<DomainConfigurationStore> store) {
    auto panel = std::shared_ptr<DomainSourcePanel>(new DomainSourcePanel(std::move(store)));
    panel->build();
    return panel;
}

DomainSourcePanel::DomainSourcePanel(std::shared_ptr<DomainConfigurationStore> store)
    : store_(std::move(store)),
      window_(ui::Window::make(contentSize, {.titled = true})),
      address_(ui::TextField::make()),
      help_(ui::Label::wrapping()),
      message_(ui::Label::wrapping()),
      confirm_(ui::Button::push(L10n::text("确定"))),
      cancel_(ui::Button::push(L10n::text("取消"))),
      spinner_(ui::ProgressIndicator::spinner(ui::ControlSize::small)),
      spacer_(std::make_shared<ui::View>()) {}

void DomainSourcePanel::build() {
    window_->setTitle(L10n::text("OSS 配置地址"));

    help_->setFont(ui::Font::system(12));
    help_->setMaxLines(3);
    help_->setTruncation(ui::Truncation::middle);
    help_->setTextColor({ui::ColorRole::secondaryLabel});
    help_->setStackSizing({.fills = true});

    address_->setFont(ui::Font::system(13));
    address_->setPlaceholder(L10n::text("输入 HTTPS 配置源网址"));
    address_->setAccessibilityLabel(L10n::text("OSS 配置地址"));
    address_->setStackSizing({.height = fieldHeight, .fills = true});

    message_->setFont(ui::Font::system(12));
    message_->setMaxLines(4);
    message_->setStackSizing({.minHeight = messageMinHeight, .fills = true});

    auto weak = weak_from_this();
    // Makes a button handler from a member function. The panel holds the button, so a strong
    // pointer in the handler would keep both alive for good; with the weak one a click after the
    // panel is gone does nothing.
    auto action = [weak](void (DomainSourcePanel::*method)(), const char* name) {
        return [weak, method, name] {
            ui::assertMainThread(name);
            if (auto panel = weak.lock()) (panel.get()->*method)();
        };
    };
    confirm_->setKeyEquivalent(std::string(ui::returnKeyEquivalent));
    confirm_->setOnAction(action(&DomainSourcePanel::submit, "DomainSourcePanel submit"));
    confirm_->setStackSizing({.width = buttonWidth});
    cancel_->setKeyEquivalent(std::string(ui::escapeKeyEquivalent));
    cancel_->setOnAction(action(&DomainSourcePanel::cancelSheet, "DomainSourcePanel cancelSheet"));
    cancel_->setStackSizing({.width = buttonWidth});
    spinner_->setDisplayedWhenStopped(false);
    spinner_->setStackSizing({.width = spinnerSide, .height = spinnerSide});
    spacer_->setStackSizing({.grows = true});

    buttons_ = ui::StackView::make(ui::Orientation::horizontal, {spacer_, spinner_, cancel_, confirm_});
    buttons_->setSpacing(spacing);
    buttons_->setStackSizing({.fills = true});
    stack_ = ui::StackView::make(ui::Orientation::vertical, {help_, address_, message_, buttons_});
    stack_->setAlignment(ui::StackAlignment::leading);
    stack_->setSpacing(spacing);
    window_->contentView().addSubview(stack_);

    auto content = window_->contentView().shared_from_this();
    using ui::Anchor;
    using ui::Relation;
    // These repeat the sizes given to the stack views above and the margins used in layout, so a
    // change to one needs the same change in the others. The trailing margin is negative because
    // it is measured inward from the right edge.
    constraints_ = {
        {stack_, Anchor::leading, Relation::equal, content, Anchor::leading, sideMargin, "stack leading"},
        {stack_, Anchor::trailing, Relation::equal, content, Anchor::trailing, -sideMargin, "stack trailing"},
        {stack_, Anchor::top, Relation::equal, content, Anchor::top, topMargin, "stack top"},
        {help_, Anchor::width, Relation::equal, stack_, Anchor::width, 0, "help width"},
        {address_, Anchor::width, Relation::equal, stack_, Anchor::width, 0, "address width"},
        {address_, Anchor::height, Relation::equal, nullptr, Anchor::height, fieldHeight, "address height"},
        {message_, Anchor::width, Relation::equal, stack_, Anchor::width, 0, "message width"},
        {message_, Anchor::height, Relation::greaterOrEqual, nullptr, Anchor::height, messageMinHeight,
         "message height"},
        {buttons_, Anchor::trailing, Relation::equal, stack_, Anchor::trailing, 0, "buttons trailing"},
        {spinner_, Anchor::width, Relation::equal, nullptr, Anchor::width, spinnerSide, "spinner width"},
        {spinner_, Anchor::height, Relation::equal, nullptr, Anchor::height, spinnerSide, "spinner height"},
        {cancel_, Anchor::width, Relation::equal, nullptr, Anchor::width, buttonWidth, "cancel width"},
        {confirm_, Anchor::width, Relation::equal, nullptr, Anchor::width, buttonWidth, "confirm width"},
    };
    window_->setLayout([weak](ui::Size size) {
        if (auto panel = weak.lock()) panel->layout(size);
    });
    window_->setInitialFirstResponder(address_);
}

// The stack hangs from the top: its height is what its rows need, so a longer message pushes the
// buttons down instead of squeezing the rows.
void DomainSourcePanel::layout(ui::Size content) {
    // With the initial 560 by 230 content the stack is 512 wide. The vertical origin is at the
    // bottom, so rows needing 180 start at 230 - 20 - 180 = 30, and rows needing 200 start at 10
    // with the top still at 210.
    const double width = content.width - 2 * sideMargin;
    const double height = stack_->fittingSize(width).height;
    stack_->setFrame({{sideMargin, content.height - topMargin - height}, {width, height}});
    stack_->layoutSubtreeIfNeeded();
}

std::string DomainSourcePanel::displayAddress(std::string_view address) {
    return unicode::graphemePrefix(address, shownAddressLength);
}

std::string DomainSourcePanel::submissionValue(ui::TextField& field) {
    // Text still in the editor wins over the field's stored text, and it is copied before
    // validateEditing can change either.
    std::string text = field.currentEditorText().value_or(field.text());
    field.validateEditing();
    return text;
}

void DomainSourcePanel::open(ui::Window& parent, std::string_view address) {
    ui::assertMainThread("DomainSourcePanel::open");
    // The address in force is shown in the help only, never put into the field.
    address_->setText("");
    help_->setText(L10n::text("输入配置源的 HTTPS 网址；留空使用默认地址。当前配置域名：") + "\n" +
                   displayAddress(address));
    help_->setToolTip(std::nullopt);
    window_->layoutIfNeeded();
    // The response is ignored: OK and cancel close the window the same way.
    parent.beginSheet(window_, [weak = weak_from_this()](ui::Response) {
        ui::assertMainThread("DomainSourcePanel sheet end");
        // On a later turn: the sheet is still being ended when this runs.
        ui::Application::shared().executor().post([weak] {
            auto panel = weak.lock();
            if (!panel) return;
            panel->window_->orderOut();
            panel->window_->close();
            // Called through a copy, so the owner may clear or replace onClose, or drop its panel,
            // from inside the callback.
            if (auto close = panel->onClose) close();
        });
    });
    window_->makeFirstResponder(address_.get());
    address_->selectText();
}

void DomainSourcePanel::updateControls() {
    const bool busy = working_ || finishing_;
    address_->setEnabled(!busy);
    confirm_->setEnabled(!busy);
    cancel_->setEnabled(!busy);
    if (working_) {
        spinner_->start();
    } else {
        spinner_->stop();
    }
}

void DomainSourcePanel::showMessage(const std::string& text, ui::ColorRole color) {
    message_->setTextColor({color});
    message_->setText(text);
    window_->layoutIfNeeded();
}

void DomainSourcePanel::submit() {
    if (working_ || finishing_ || !onSubmit) return;
    // Return while the field is being edited submits the text as typed.
    std::string text = submissionValue(*address_);
    // Set before the task is spawned, so a second Return cannot start another submission before
    // the first one runs. The text was taken while the field was still enabled.
    working_ = true;
    updateControls();
    showMessage(L10n::text("正在更新配置…"), ui::ColorRole::secondaryLabel);
    // Holds the panel strongly, unlike the button handlers, so it lives until the submission has
    // ended and its result has been shown.
    spawn(ui::Application::shared().executor(),
          [self = shared_from_this(), text = std::move(text)]() -> Task<void> { co_await self->runSubmission(text); });
}

Task<void> DomainSourcePanel::runSubmission(std::string text) {
    // A copy: the owner's callback stays alive while it runs, whatever happens to `onSubmit`.
    auto callback = onSubmit;
    bool updated = false;
    std::exception_ptr error;
    // Caught here so that the code below clears working_ whatever the callback throws; otherwise
    // the sheet would stay disabled.
    try {
        updated = co_await callback(std::move(text));
    } catch (...) {
        error = std::current_exception();
    }
    const std::string failure = L10n::text("更新泰摩拉配置文件失败");
    if (error) {
        showMessage(failure + "\n" + L10n::errorMessage(error), ui::ColorRole::systemRed);
    } else if (updated) {
        showMessage(L10n::text("更新泰摩拉配置文件成功"), ui::ColorRole::secondaryLabel);
        // Called while working_ is still true; finishing_ then keeps the controls off after
        // working_ is cleared below.
        finish(ui::responseOK);
    } else {
        // A false result carries no reason, so the store's last message is added when there is
        // one.
        const std::string reason = lastUpdateErrorMessage();
        showMessage(reason.empty() ? failure : failure + "\n" + reason, ui::ColorRole::systemRed);
    }
    working_ = false;
    updateControls();
    // Only a sheet that stays open gets the focus back, and only after updateControls has enabled
    // the field again.
    if (!finishing_) window_->makeFirstResponder(address_.get());
}

std::string DomainSourcePanel::lastUpdateErrorMessage() const {
    // Falls back to the process-wide store when make was given none.
    return (store_ ? store_ : DomainConfigurationStore::shared())->lastUpdateErrorMessage();
}

void DomainSourcePanel::cancelSheet() {
    // A running submission cannot be cancelled from the sheet; Escape does nothing until it ends.
    if (working_ || finishing_) return;
    finish(ui::responseCancel);
}

void DomainSourcePanel::finish(ui::Response response) {
    // Nothing here sets it back, so a panel that has finished takes no further submit or cancel.
    finishing_ = true;
    updateControls();
    if (ui::Window* parent = window_->sheetParent()) parent->endSheet(*window_, response);
}

}  // namespace velora

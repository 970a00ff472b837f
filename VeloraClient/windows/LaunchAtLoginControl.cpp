/*
 * Draws the launch-at-login checkbox and keeps it matched to its store. Clicks go to the store;
 * each announced change then leads to `update`, which reads the store's values afresh and sets the
 * widgets from them. A flag fixed at construction decides whether a click edits the choice kept
 * for the next login or switches the login item directly. The callbacks hold only weak references,
 * so a window can drop the control while announcements or tasks are still on their way.
 */
#include "VeloraClient/windows/LaunchAtLoginControl.h"

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"
#include "runtime/TaskHandle.h"

namespace velora {

namespace {
constexpr double fontSize = 12;
}

std::shared_ptr<LaunchAtLoginControl> LaunchAtLoginControl::make(bool compact,
                                                                 std::shared_ptr<LaunchAtLoginStore> store) {
    // Controls made without a store share the application's one and so show the same state.
    if (!store) store = LaunchAtLoginStore::shared();
    auto control = std::shared_ptr<LaunchAtLoginControl>(new LaunchAtLoginControl(compact, std::move(store)));
    // Building waits until a shared_ptr owns the object, since `weak_from_this` would be empty
    // inside the constructor.
    control->build();
    return control;
}

LaunchAtLoginControl::LaunchAtLoginControl(bool compact, std::shared_ptr<LaunchAtLoginStore> store)
    : compact_(compact),
      store_(std::move(store)),
      checkbox_(ui::Button::checkbox(L10n::text("开机自启"))),
      detail_(ui::Label::wrapping()),
      settings_(ui::Button::push(L10n::text("打开自动启动设置"))) {}

void LaunchAtLoginControl::build() {
    stack_ = ui::StackView::make(ui::Orientation::vertical);
    stack_->setAlignment(ui::StackAlignment::leading);
    stack_->setSpacing(5);

    // The mixed state stands for a login item awaiting approval, which only the full form draws.
    checkbox_->setAllowsMixedState(!compact_);
    checkbox_->setAttributes(ui::AttributedTitle{ui::Font::system(fontSize), {}});
    checkbox_->setControlSize(ui::ControlSize::small);
    checkbox_->setToolTip(L10n::text("登录桌面后自动启动客户端。"));
    // The control owns the button and the button owns this action, so a strong capture would keep
    // both alive for good.
    checkbox_->setOnAction([weak = weak_from_this()] {
        if (auto control = weak.lock()) control->toggle();
    });
    stack_->addArrangedSubview(checkbox_);

    detail_->setFont(ui::Font::system(fontSize));
    detail_->setTextColor({ui::ColorRole::secondaryLabel});
    detail_->setMaxLines(2);
    settings_->setBezel(ui::BezelStyle::rounded);
    settings_->setOnAction([weak = weak_from_this()] {
        if (auto control = weak.lock()) control->openSettings();
    });
    if (!compact_) {
        detail_->setStackSizing({.fills = true});
        stack_->addArrangedSubview(detail_);
        stack_->addArrangedSubview(settings_);
    }

    // The announcement comes before the store's values change: read them in a task that runs after.
    subscription_ = store_->subscribeWillChange([weak = weak_from_this()] {
        spawn(ui::Application::shared().executor(), [weak]() -> Task<void> {
            if (auto control = weak.lock()) control->update();
            co_return;
        });
    });
    // First drawing, before any change is announced. `onMessage` cannot be set yet, so a status
    // found here is remembered but not delivered.
    update();
}

void LaunchAtLoginControl::update() {
    const LaunchAtLoginState state = store_->state().get();
    const bool changing = store_->isChanging().get();
    if (compact_) {
        checkbox_->setState(store_->loginSelection().get() ? ui::ControlState::on : ui::ControlState::off);
    } else {
        checkbox_->setState(state == LaunchAtLoginState::enabled            ? ui::ControlState::on
                            : state == LaunchAtLoginState::requiresApproval ? ui::ControlState::mixed
                                                                            : ui::ControlState::off);
    }
    // The compact form stays usable when the state is unavailable, because it only edits a saved
    // choice.
    checkbox_->setEnabled(!changing && (compact_ || state != LaunchAtLoginState::unavailable));

    std::string status = changing ? L10n::text("正在设置开机自启…") : store_->message().get();
    detail_->setText(status);
    detail_->setHidden(status.empty());
    settings_->setHidden(state != LaunchAtLoginState::requiresApproval);
    settings_->setEnabled(!changing);
    checkbox_->setToolTip(status.empty() ? L10n::text("登录桌面后自动启动客户端。") : status);

    // One change of the store can cause several redraws; the comparison passes each new text on
    // once. An empty text is passed on too, which lets the owner clear its line.
    if (compact_ && status != previousMessage_) {
        previousMessage_ = status;
        if (onMessage) onMessage(status);
    }
}

// The compact form flips the saved choice. The full form requests "on" only from the disabled
// state, so a click on an item that is enabled or awaiting approval requests "off".
void LaunchAtLoginControl::toggle() {
    if (compact_) {
        store_->setLoginSelection(!store_->loginSelection().get());
        return;
    }
    LaunchAtLoginState state = store_->state().get();
    if (store_->isChanging().get() || state == LaunchAtLoginState::unavailable) return;
    // The store's state at the click decides, not the checkbox's own state after it.
    spawn(ui::Application::shared().executor(),
          [store = store_, on = state == LaunchAtLoginState::disabled]() -> Task<void> {
              co_await store->setEnabled(on);
          });
}

void LaunchAtLoginControl::openSettings() {
    store_->openSystemSettings();
}

}  // namespace velora

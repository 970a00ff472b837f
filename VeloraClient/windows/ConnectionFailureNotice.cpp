#include "VeloraClient/windows/ConnectionFailureNotice.h"

#include <algorithm>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"

namespace velora {

namespace {

constexpr double rightMargin = 16;
constexpr double topMargin = 12;
constexpr double sideMargins = 32;

// The point-in-rectangle test of an unflipped rectangle.
bool contains(const ui::Rect& rect, ui::Point point) {
    return point.x >= rect.minX() && point.x < rect.maxX() && point.y > rect.minY() && point.y <= rect.maxY();
}

}  // namespace

void ConnectionFailureNotice::show() {
    show(L10n::text("当前线路连接失败，尝试切换其他线路"));
}

void ConnectionFailureNotice::show(const std::string& message, bool success) {
    ui::assertMainThread("ConnectionFailureNotice::show");
    timer_.cancel();
    if (!panel_) makePanel();
    ui::Application& app = ui::Application::shared();
    // Placed and measured by the toolkit that shows it, loaded now when this is the first window:
    // its screens and fonts, not the model's stand-ins (Chinese lines are taller than those).
    app.backendForShowing();
    ui::Point pointer = app.mouseLocation();
    std::optional<ui::Screen> screen;
    for (const ui::Screen& candidate : app.screens()) {
        if (contains(candidate.frame, pointer)) {
            screen = candidate;
            break;
        }
    }
    if (!screen) screen = app.mainScreen();
    if (!screen) {
        // A card already showing would otherwise stay for good, with no timer left to hide it.
        dismiss();
        return;
    }

    card_->configure(message, success);
    const ui::Rect visible = screen->visibleFrame;
    double width = std::min(NoticeCardView::width, visible.size.width - sideMargins);
    double height = card_->height(width);
    panel_->setFrame({{visible.maxX() - width - rightMargin, visible.maxY() - height - topMargin}, {width, height}});
    // Laid out before the countdown starts, so the bar starts at its full width.
    card_->layout();
    card_->startCountdown(duration);
    panel_->orderFrontRegardless();
    timer_ = app.executor().after(duration, [weak = weak_from_this()] {
        ui::assertMainThread("ConnectionFailureNotice timer");
        if (auto notice = weak.lock()) notice->dismiss();
    });
}

void ConnectionFailureNotice::makePanel() {
    panel_ = ui::Window::make({NoticeCardView::width, 96},
                              {.titled = false, .borderless = true, .nonactivatingPanel = true});
    // Rounded like the card, so no square corner shows behind it.
    panel_->setCornerRadius(18);
    card_ = NoticeCardView::make();
    card_->onClose = [weak = weak_from_this()] {
        if (auto notice = weak.lock()) notice->dismiss();
    };
    panel_->contentView().addSubview(card_->view());
    panel_->setLayout([card = std::weak_ptr(card_)](ui::Size size) {
        if (auto shown = card.lock()) {
            shown->view()->setFrame({{}, size});
            shown->layout();
        }
    });
}

void ConnectionFailureNotice::dismiss() {
    timer_.cancel();
    timer_ = {};
    if (card_) card_->stopCountdown();
    if (panel_) panel_->orderOut();
}

}  // namespace velora

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Constraint.h"
#include "platform/ui/DrawingView.h"
#include "platform/ui/Label.h"
#include "platform/ui/StackView.h"
#include "platform/ui/View.h"
#include "runtime/Clock.h"
#include "runtime/TimerHandle.h"

namespace velora {

class NoticeBadgeView;
class NoticeCountdownView;

// The content of the connection-failure card: a tinted badge with its mark, the title and the
// message, a close button and a bar that shrinks over the notice's lifetime.
class NoticeCardView : public std::enable_shared_from_this<NoticeCardView> {
public:
    static constexpr double width = 392;

    static std::shared_ptr<NoticeCardView> make();
    ~NoticeCardView();

    // The card itself, to be a panel's content.
    std::shared_ptr<ui::View> view() const { return view_; }

    void configure(const std::string& message, bool success);
    // The card's height for a card `cardWidth` wide: at least 84, growing with the message up to
    // four lines.
    double height(double cardWidth) const;
    // Places every part for the card's current size.
    void layout();
    void startCountdown(Duration duration);
    void stopCountdown();

    std::function<void()> onClose;

    // What is shown, for tests and the toolkit.
    const ui::Label& titleLabel() const { return *title_; }
    const ui::Label& messageLabel() const { return *message_; }
    ui::Button& closeButton() const { return *close_; }
    const ui::ImageView& icon() const { return *icon_; }
    ui::Color color() const { return color_; }
    const ui::View& badge() const;
    const ui::View& countdown() const;
    // The countdown bar's current width (0 once it ran out).
    double countdownWidth() const;
    const std::vector<ui::Constraint>& constraints() const { return constraints_; }

private:
    NoticeCardView();
    void build();

    std::shared_ptr<ui::VisualEffectView> view_;
    std::shared_ptr<ui::Label> title_;
    std::shared_ptr<ui::Label> message_;
    std::shared_ptr<ui::StackView> text_;
    std::shared_ptr<ui::Button> close_;
    std::shared_ptr<NoticeBadgeView> badge_;
    std::shared_ptr<ui::ImageView> icon_;
    std::shared_ptr<NoticeCountdownView> countdown_;
    ui::Color color_{ui::ColorRole::systemOrange};
    std::vector<ui::Constraint> constraints_;
};

}  // namespace velora

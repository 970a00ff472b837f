/*
 * Builds the notice card, computes the height its message needs and runs the bar that shrinks as
 * time passes. A caller sets the text with `configure`, asks `height` for the size, gives the view
 * that size, then calls `layout` and `startCountdown`. That order matters: the height depends on
 * the message, the full width of the bar on the layout, and its colour on the last `configure`.
 * The close button only reports through `onClose`; hiding the card is left to the owner.
 */
#include "VeloraClient/windows/NoticeCardView.h"

#include <algorithm>
#include <cmath>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"

namespace velora {

namespace {

constexpr double badgeSide = 36;
constexpr double iconSide = 19;
constexpr double closeSide = 24;
// 66 points: left margin, badge and gap. The countdown bar starts at the same x, so it lines up
// with the text.
constexpr double textLeading = 18 + badgeSide + 12;
// Space left and right of the text: badge and gaps on the left, the close button and gaps on the right.
constexpr double besideText = textLeading + 6 + closeSide + 10;
// Takes effect in `height` for cards narrower than 186, since 106 points lie beside the text.
constexpr double minimumTextWidth = 80;
constexpr double minimumHeight = 84;
// Around the title and the message: the top margin, the spacing between them and the bottom
// margin, which keeps the text clear of the countdown bar.
constexpr double aroundText = 18 + 5 + 22;
constexpr int maximumLines = 4;
constexpr double barHeight = 2;
const ui::Font messageFont = ui::Font::system(13, ui::FontWeight::medium);

}  // namespace

// The round tinted patch behind the mark.
class NoticeBadgeView {
public:
    NoticeBadgeView() : view(std::make_shared<ui::View>()) { view->setCornerRadius(badgeSide / 2); }
    // Only the role of the colour is used; the strength is fixed here, so the patch stays pale
    // behind the mark.
    void setColor(ui::Color color) { view->setBackgroundColor(ui::Color{color.role, 0.12}); }
    std::shared_ptr<ui::View> view;
};

// A bar that shrinks from the full width to nothing over the notice's lifetime, left edge fixed,
// and stays at nothing.
class NoticeCountdownView {
public:
    static constexpr Duration frameInterval = std::chrono::milliseconds(33);

    NoticeCountdownView() : view(std::make_shared<ui::View>()), bar(std::make_shared<ui::View>()) {
        bar->setCornerRadius(1);
        view->addSubview(bar);
    }

    // Starts afresh from the full width. The earlier timer is cancelled first, since two timers
    // would pull the same bar to different widths. Without animation the view is hidden and no
    // timer is made.
    void start(Duration duration, ui::Color color, bool animated) {
        stop();
        view->setHidden(!animated);
        if (!animated) return;
        // The tint at full strength: no tint at less than half strength stands at 3:1 against a
        // light card, as a line that shows the time left must.
        bar->setBackgroundColor(ui::Color{color.role});
        // The full width is whatever the last layout gave the view. Each tick reads the bounds
        // again, so a new layout during the countdown is picked up at the next tick.
        bar->setFrame(view->bounds());
        MainExecutor& executor = ui::Application::shared().executor();
        Duration began = executor.uptime();
        // The tick holds a bare `this`, so the timer must be cancelled before this object goes;
        // the card's destructor does that.
        ticks = executor.every(frameInterval, frameInterval, [this, began, duration] {
            ui::assertMainThread("NoticeCountdownView tick");
            Duration elapsed = ui::Application::shared().executor().uptime() - began;
            // The share left comes from the clock, not from counting ticks, so late ticks do not
            // stretch the countdown. After 1.5 of 6 seconds it is 0.75, and a bar 304 wide is
            // drawn 228 wide. The clamp keeps a tick that comes after the end from giving a
            // negative width.
            double left = std::clamp(1.0 - static_cast<double>(elapsed.count()) / duration.count(), 0.0, 1.0);
            ui::Rect frame = view->bounds();
            frame.size.width *= left;
            bar->setFrame(frame);
            // The clamp yields exactly 0 once the time is up, so the comparison is reliable and
            // the timer ends itself.
            if (left == 0) ticks.cancel();
        });
    }

    void stop() { ticks.cancel(); }

    std::shared_ptr<ui::View> view;
    std::shared_ptr<ui::View> bar;
    TimerHandle ticks;
};

std::shared_ptr<NoticeCardView> NoticeCardView::make() {
    auto card = std::shared_ptr<NoticeCardView>(new NoticeCardView());
    // Has to follow the creation of the shared pointer: `build` calls `weak_from_this`, which is
    // still empty inside the constructor.
    card->build();
    return card;
}

NoticeCardView::NoticeCardView()
    : view_(ui::VisualEffectView::make(ui::Material::popover)),
      title_(ui::Label::make(L10n::text("泰摩拉云服务"))),
      message_(ui::Label::wrapping()),
      close_(ui::Button::push("×")),
      badge_(std::make_shared<NoticeBadgeView>()),
      icon_(ui::ImageView::make()),
      countdown_(std::make_shared<NoticeCountdownView>()) {}

NoticeCardView::~NoticeCardView() {
    countdown_->stop();
}

const ui::View& NoticeCardView::badge() const {
    return *badge_->view;
}
const ui::View& NoticeCardView::countdown() const {
    return *countdown_->view;
}
double NoticeCardView::countdownWidth() const {
    return countdown_->bar->frame().size.width;
}

void NoticeCardView::build() {
    view_->setCornerRadius(18);
    view_->setBorder(0.5, {ui::ColorRole::separator, 0.35});

    title_->setFont(ui::Font::system(11, ui::FontWeight::medium));
    title_->setTextColor({ui::ColorRole::secondaryLabel});
    message_->setFont(messageFont);
    message_->setTextColor({ui::ColorRole::label});
    message_->setMaxLines(maximumLines);
    message_->setTruncation(ui::Truncation::tail);
    message_->setStackSizing({.fills = true});
    text_ = ui::StackView::make(ui::Orientation::vertical, {title_, message_});
    text_->setAlignment(ui::StackAlignment::leading);
    text_->setSpacing(5);

    close_->setBezel(ui::BezelStyle::none);
    // The secondary colour, which stands out as small text does: a lighter "×" is not found at a glance.
    close_->setAttributes(ui::AttributedTitle{ui::Font::system(18), {ui::ColorRole::secondaryLabel}});
    close_->setToolTip(L10n::text("关闭"));
    close_->setAccessibilityLabel(L10n::text("关闭"));
    // Weak, because the card owns the button and the button owns this action; a strong pointer
    // would keep the card alive for good.
    close_->setOnAction([weak = weak_from_this()] {
        ui::assertMainThread("NoticeCardView close");
        auto card = weak.lock();
        if (card && card->onClose) card->onClose();
    });

    badge_->view->addSubview(icon_);
    view_->addSubview(badge_->view);
    view_->addSubview(text_);
    view_->addSubview(close_);
    view_->addSubview(countdown_->view);
    // Gives the badge, the mark and `color_` matching values before the first real message
    // arrives.
    configure("", false);

    using ui::Anchor;
    using ui::Relation;
    const auto& card = view_;
    const auto& badge = badge_->view;
    const auto& countdown = countdown_->view;
    // The same geometry that `layout` sets as frames, so a number changed in one must change in
    // the other. Offsets from the top count downwards here, while the frames count y from the
    // bottom edge.
    constraints_ = {
        {badge, Anchor::leading, Relation::equal, card, Anchor::leading, 18, "badge leading"},
        {badge, Anchor::top, Relation::equal, card, Anchor::top, 21, "badge top"},
        {badge, Anchor::width, Relation::equal, nullptr, Anchor::width, badgeSide, "badge width"},
        {badge, Anchor::height, Relation::equal, nullptr, Anchor::height, badgeSide, "badge height"},
        {icon_, Anchor::centerX, Relation::equal, badge, Anchor::centerX, 0, "icon centre x"},
        {icon_, Anchor::centerY, Relation::equal, badge, Anchor::centerY, 0, "icon centre y"},
        {icon_, Anchor::width, Relation::equal, nullptr, Anchor::width, iconSide, "icon width"},
        {icon_, Anchor::height, Relation::equal, nullptr, Anchor::height, iconSide, "icon height"},
        {close_, Anchor::top, Relation::equal, card, Anchor::top, 9, "close top"},
        {close_, Anchor::trailing, Relation::equal, card, Anchor::trailing, -10, "close trailing"},
        {close_, Anchor::width, Relation::equal, nullptr, Anchor::width, closeSide, "close width"},
        {close_, Anchor::height, Relation::equal, nullptr, Anchor::height, closeSide, "close height"},
        {text_, Anchor::leading, Relation::equal, badge, Anchor::trailing, 12, "text leading"},
        {text_, Anchor::trailing, Relation::equal, close_, Anchor::leading, -6, "text trailing"},
        {text_, Anchor::top, Relation::equal, card, Anchor::top, 18, "text top"},
        {text_, Anchor::bottom, Relation::lessOrEqual, card, Anchor::bottom, -22, "text bottom"},
        {message_, Anchor::width, Relation::equal, text_, Anchor::width, 0, "message width"},
        {countdown, Anchor::leading, Relation::equal, text_, Anchor::leading, 0, "countdown leading"},
        {countdown, Anchor::trailing, Relation::equal, card, Anchor::trailing, -22, "countdown trailing"},
        {countdown, Anchor::bottom, Relation::equal, card, Anchor::bottom, -12, "countdown bottom"},
        {countdown, Anchor::height, Relation::equal, nullptr, Anchor::height, barHeight, "countdown height"},
    };
}

// The colour is also kept in `color_` for the next `startCountdown`; a bar already running keeps
// the colour it started with.
void NoticeCardView::configure(const std::string& message, bool success) {
    message_->setText(message);
    color_ = ui::Color{success ? ui::ColorRole::systemGreen : ui::ColorRole::systemOrange};
    badge_->setColor(color_);
    icon_->setSymbol(success ? ui::Symbol::checkmark : ui::Symbol::exclamationmark);
    icon_->setTint(color_);
    icon_->setAccessibilityLabel("");
}

double NoticeCardView::height(double cardWidth) const {
    ui::Application& app = ui::Application::shared();
    double textWidth = std::max(minimumTextWidth, cardWidth - besideText);
    double measured = app.textHeight(message_->text(), message_->font(), textWidth);
    ui::FontMetrics metrics = app.metrics(message_->font());
    // The descender is negative, so subtracting it adds the part below the baseline: 12.6, -3.2
    // and no leading give 15.8, rounded up to 16.
    double line = std::ceil(metrics.ascender - metrics.descender + metrics.leading);
    // The text is measured without a line limit, so it is capped here at the four lines the label
    // shows.
    double shown = std::ceil(std::min(measured, maximumLines * line));
    // The title's line as the toolkit measures it: taller in Chinese than in English.
    double title = std::ceil(app.textHeight(title_->text(), title_->font(), textWidth));
    // With a title 14 high and lines of 16, one line needs 14 + 16 + 45 = 75 and gets the minimum
    // of 84; four lines need 14 + 64 + 45 = 123.
    return std::max(minimumHeight, title + shown + aroundText);
}

void NoticeCardView::layout() {
    ui::Size size = view_->frame().size;
    // Distances from the top are turned into y from the bottom: in a card 84 high the badge sits
    // at y = 84 - 21 - 36 = 27.
    badge_->view->setFrame({{18, size.height - 21 - badgeSide}, {badgeSide, badgeSide}});
    icon_->setFrame({{(badgeSide - iconSide) / 2, (badgeSide - iconSide) / 2}, {iconSide, iconSide}});
    close_->setFrame({{size.width - 10 - closeSide, size.height - 9 - closeSide}, {closeSide, closeSide}});
    double textWidth = size.width - besideText;
    // Measured at the final width because wrapping decides the height; the block then hangs from
    // the top margin and grows downwards.
    double textHeight = text_->fittingSize(textWidth).height;
    text_->setFrame({{textLeading, size.height - 18 - textHeight}, {textWidth, textHeight}});
    text_->layoutSubtreeIfNeeded();
    countdown_->view->setFrame({{textLeading, 12}, {size.width - 22 - textLeading, barHeight}});
}

void NoticeCardView::startCountdown(Duration duration) {
    // With reduced motion the bar is hidden altogether. The countdown only draws: nothing is
    // called when it runs out, so the notice's end must be timed by the owner.
    countdown_->start(duration, color_, !ui::Application::shared().reduceMotion());
}

void NoticeCardView::stopCountdown() {
    countdown_->stop();
}

}  // namespace velora

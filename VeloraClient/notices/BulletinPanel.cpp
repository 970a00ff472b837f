/*
 * Builds and runs one notice window: text in a scroll view, in HTML mode a web page laid over that
 * text, and a row of one or two buttons. The factory constructs the panel and then calls build,
 * which wires the buttons, the page's failure callback and the window's layout callback. Both
 * buttons end in closing the window, and the window's closing is the single place that runs the
 * completion. When the page fails, fallBack takes it away and uncovers the text.
 */
#include "VeloraClient/notices/BulletinPanel.h"

#include <utility>

#include "VeloraClient/notices/AnnouncementHTML.h"
#include "platform/ui/Application.h"

namespace velora {
namespace {

constexpr ui::Size contentSize{560, 370};
constexpr ui::Size minimumSize{420, 280};
constexpr double sideMargin = 20;
constexpr double rowMargin = 16;

}  // namespace

std::shared_ptr<BulletinPanel> BulletinPanel::make(Content content, Completion completion) {
    // Construction and build are separate because weak_from_this, which build uses for the
    // delegate and the callbacks, gives an empty pointer until a shared_ptr owns the panel.
    auto panel = std::shared_ptr<BulletinPanel>(new BulletinPanel(std::move(completion)));
    panel->build(std::move(content));
    return panel;
}

BulletinPanel::BulletinPanel(Completion completion)
    : window_(ui::Window::make(contentSize, {.titled = true, .closable = true, .resizable = true})),
      completion_(std::move(completion)) {}

void BulletinPanel::build(Content content) {
    using ui::Anchor;
    using ui::Relation;
    window_->setTitle(content.title);
    window_->setDelegate(weak_from_this());
    window_->setMinSize(minimumSize);

    text_ = ui::TextView::make();
    text_->setFrame({{0, 0}, {500, 270}});
    text_->setEditable(false);
    text_->setFont(ui::Font::system(14));
    text_->setTextContainerInset({12, 12});
    text_->setTracksWidth(true);
    // The text is converted up front, so fallBack has nothing left to compute.
    text_->setText(content.html ? AnnouncementHTML::plainText(content.body) : content.body);
    scroll_ = ui::ScrollView::make(text_);
    scroll_->setHasVerticalScroller(true);
    body_ = scroll_;

    if (content.html) {
        container_ = std::make_shared<ui::View>();
        container_->addSubview(scroll_);
        // The null link handler selects the view's default. The panel owns the view and the view
        // owns this callback, so a strong capture would keep both alive in a cycle.
        htmlView_ = AnnouncementHTMLView::make(content.body, content.baseURL, nullptr, [weak = weak_from_this()] {
            if (auto panel = weak.lock()) panel->fallBack();
        });
        // Added after the text, so the page lies above it.
        container_->addSubview(htmlView_->sharedView());
        // The page is pinned alike; the table leaves it out so that it holds no page alive.
        for (const Anchor anchor : {Anchor::leading, Anchor::trailing, Anchor::top, Anchor::bottom}) {
            // layout sets these edges again as plain frames, so a change here needs the same
            // change there.
            constraints_.push_back({scroll_, anchor, Relation::equal, container_, anchor, 0, "text pinned"});
        }
        body_ = container_;
    }

    primary_ = ui::Button::push(content.primary);
    primary_->setBezel(ui::BezelStyle::rounded);
    primary_->setKeyEquivalent(std::string(ui::returnKeyEquivalent));
    // Weak for the same reason: the panel owns the button that holds the action.
    primary_->setOnAction([weak = weak_from_this()] {
        if (auto panel = weak.lock()) panel->accept();
    });
    row_ = ui::StackView::make(ui::Orientation::horizontal);
    row_->setSpacing(12);
    if (content.secondary) {
        secondary_ = ui::Button::push(*content.secondary);
        secondary_->setBezel(ui::BezelStyle::rounded);
        secondary_->setOnAction([weak = weak_from_this()] {
            if (auto panel = weak.lock()) panel->dismiss();
        });
        row_->addArrangedSubview(secondary_);
    }
    row_->addArrangedSubview(primary_);

    window_->contentView().addSubview(body_);
    window_->contentView().addSubview(row_);
    auto view = window_->contentView().shared_from_this();
    constraints_.insert(
        constraints_.end(),
        {
            {body_, Anchor::leading, Relation::equal, view, Anchor::leading, sideMargin, "body leading"},
            {body_, Anchor::trailing, Relation::equal, view, Anchor::trailing, -sideMargin, "body trailing"},
            {body_, Anchor::top, Relation::equal, view, Anchor::top, sideMargin, "body top"},
            {body_, Anchor::bottom, Relation::equal, row_, Anchor::top, -rowMargin, "body bottom"},
            {row_, Anchor::trailing, Relation::equal, view, Anchor::trailing, -sideMargin, "row trailing"},
            {row_, Anchor::bottom, Relation::equal, view, Anchor::bottom, -rowMargin, "row bottom"},
        });
    window_->setLayout([this](ui::Size size) { layout(size); });
    window_->layoutIfNeeded();
}

void BulletinPanel::layout(ui::Size content) {
    // The row keeps its natural width at the trailing edge; the body takes the rest.
    const ui::Size row = row_->arrangedSize(std::nullopt);
    row_->setFrame({{content.width - sideMargin - row.width, rowMargin}, row});
    row_->layoutSubtreeIfNeeded();
    // Frames are measured from the bottom edge. With a 560 by 370 content and a row 30 high, the
    // body starts at 16 + 30 + 16 = 62 and is 520 wide and 370 - 20 - 62 = 288 high. A window too
    // low for both gives a height of zero, not a negative one.
    const double bodyBottom = rowMargin + row.height + rowMargin;
    const ui::Rect body{{sideMargin, bodyBottom},
                        {content.width - 2 * sideMargin, std::max(0.0, content.height - sideMargin - bodyBottom)}};
    body_->setFrame(body);
    if (container_) {
        // The frames are in the container's own coordinates, hence the zero origin; after fallBack
        // only the text is left here.
        for (const auto& pinned : container_->subviews()) pinned->setFrame({{0, 0}, body.size});
    }
    scroll_->layoutSubtreeIfNeeded();
}

void BulletinPanel::show() {
    window_->center();
    window_->makeKeyAndOrderFront();
    ui::Application::shared().activateIgnoringOtherApps();
}

void BulletinPanel::accept() {
    // Must be set before the close, because windowWillClose passes the flag on.
    acknowledged_ = true;
    window_->close();
}

void BulletinPanel::dismiss() {
    window_->close();
}

void BulletinPanel::windowWillClose() {
    // The completion may release the owner's last reference; this one keeps the panel alive until
    // the method returns.
    const auto alive = shared_from_this();
    if (htmlView_) {
        htmlView_->view().stopLoading();
        htmlView_->view().removeFromSuperview();
    }
    htmlView_.reset();
    // The member is emptied before the call, so a second closing, even one started inside the
    // completion, finds nothing to run.
    if (auto completion = std::exchange(completion_, nullptr)) completion(acknowledged_);
}

// Called through the page's failure callback. Once the window has closed, htmlView_ is empty and a
// late failure changes nothing.
void BulletinPanel::fallBack() {
    // The page gave up: the plain text beneath shows; loading is not stopped.
    if (!htmlView_) return;
    htmlView_->view().removeFromSuperview();
    htmlView_.reset();
}

}  // namespace velora

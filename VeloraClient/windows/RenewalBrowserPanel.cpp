/*
 * Runs a small browser window for the renewal page, with a toolbar above the page and a notice
 * that can take the page's place. `open` and `openForSubaccount` set the addresses; after that the
 * web view's callbacks drive the status text, the spinner and the history buttons, and decide
 * which links and responses go through. `entryURL_` and the notice's visibility together determine
 * what a reload does. Pages that ask for a new window get a child panel, which the parent holds in
 * `children_` and closes along with itself.
 */
#include "VeloraClient/windows/RenewalBrowserPanel.h"

#include <algorithm>

#include "VeloraClient/notices/WebsiteLink.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"
#include "platform/url/Url.h"
#include "platform/workspace/Workspace.h"

namespace velora {

namespace {

constexpr ui::Size browserContentSize{1040, 740};
constexpr ui::EdgeInsets toolbarInsets{8, 12, 8, 12};
// The total for both sides: the notice is centred, so at least 32 points stay free on each.
constexpr double noticeInset = 64;

// Folds A to Z only, byte by byte and whatever the locale, so bytes of non-ASCII characters pass
// unchanged.
std::string asciiLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// An address that cannot be parsed or has no scheme gives nullopt, which never equals "https", so
// `decideAction` refuses it.
std::optional<std::string> lowerScheme(const std::string& address) {
    auto parts = url::parse(address);
    if (!parts || !parts->scheme) return std::nullopt;
    return asciiLower(*parts->scheme);
}

// The entry address and the response address name the same resource: hosts compared as the
// engine writes them (letters lower-cased), paths exactly.
bool sameEntry(const std::string& entry, const std::string& response) {
    auto a = url::parse(entry);
    auto b = url::parse(response);
    if (!a || !b) return false;
    auto host = [](const url::UrlParts& parts) {
        return parts.host ? std::optional(asciiLower(*parts.host)) : std::nullopt;
    };
    // Only host and path count, so a differing scheme alone does not matter. The paths "/renew"
    // and "/Renew" are different, and two addresses that both lack a host compare as equal there.
    return host(*a) == host(*b) && a->path == b->path;
}

}  // namespace

std::shared_ptr<RenewalBrowserPanel> RenewalBrowserPanel::make(std::optional<web::Configuration> configuration,
                                                               std::optional<std::string> websiteURL) {
    // A configuration of its own carries a new in-memory data store.
    return make(configuration.value_or(web::Configuration{}), std::move(websiteURL), nullptr);
}

std::shared_ptr<RenewalBrowserPanel> RenewalBrowserPanel::make(web::Configuration configuration,
                                                               std::optional<std::string> websiteURL,
                                                               web::WebView* related) {
    auto panel = std::shared_ptr<RenewalBrowserPanel>(
        new RenewalBrowserPanel(std::move(configuration), std::move(websiteURL), related));
    // Separate from the constructor because the delegates and button actions need
    // `weak_from_this`, which works only once a shared pointer owns the panel.
    panel->build();
    return panel;
}

RenewalBrowserPanel::RenewalBrowserPanel(web::Configuration configuration, std::optional<std::string> websiteURL,
                                         web::WebView* related)
    : window_(ui::Window::make(browserContentSize,
                               {.titled = true, .closable = true, .miniaturizable = true, .resizable = true})),
      webView_(web::WebView::make(std::move(configuration), related)),
      back_(ui::Button::push(L10n::text("后退"))),
      forward_(ui::Button::push(L10n::text("前进"))),
      reload_(ui::Button::push(L10n::text("刷新"))),
      website_(ui::Button::push(L10n::text("官网网页续费"))),
      status_(ui::Label::make()),
      progress_(ui::ProgressIndicator::spinner(ui::ControlSize::small)),
      notice_(ui::Label::wrapping()),
      websiteURL_(std::move(websiteURL)) {}

void RenewalBrowserPanel::build() {
    window_->setTitle(L10n::text("泰摩拉云服务 · 官网续费"));
    window_->setMinSize({640, 480});
    // The window and the web view belong to the panel, so they get weak references back to it;
    // strong ones would form a cycle.
    window_->setDelegate(weak_from_this());
    webView_->setNavigationDelegate(weak_from_this());
    webView_->setUIDelegate(weak_from_this());
    webView_->setBackForwardGestures(true);

    auto weak = weak_from_this();
    // Makes a button action from a member function. The pointer locked for the call keeps the
    // panel alive until the method returns, and a click after the panel is gone does nothing.
    auto action = [weak](void (RenewalBrowserPanel::*method)(), const char* name) {
        return [weak, method, name] {
            ui::assertMainThread(name);
            if (auto panel = weak.lock()) (panel.get()->*method)();
        };
    };
    back_->setOnAction(action(&RenewalBrowserPanel::goBack, "RenewalBrowserPanel goBack"));
    forward_->setOnAction(action(&RenewalBrowserPanel::goForward, "RenewalBrowserPanel goForward"));
    reload_->setOnAction(action(&RenewalBrowserPanel::reloadPage, "RenewalBrowserPanel reloadPage"));
    website_->setOnAction(action(&RenewalBrowserPanel::openWebsite, "RenewalBrowserPanel openWebsite"));
    // A panel made without a website address starts with this button off; `open` and
    // `openForSubaccount` turn it on.
    website_->setEnabled(websiteURL_.has_value());

    progress_->setDisplayedWhenStopped(false);
    status_->setFont(ui::Font::system(12));
    status_->setTextColor({ui::ColorRole::secondaryLabel});
    status_->setTruncation(ui::Truncation::tail);
    status_->setStackSizing({.grows = true});
    toolbar_ =
        ui::StackView::make(ui::Orientation::horizontal, {back_, forward_, reload_, website_, progress_, status_});
    toolbar_->setSpacing(10);
    toolbar_->setEdgeInsets(toolbarInsets);

    notice_->setAlignment(ui::TextAlignment::center);
    notice_->setFont(ui::Font::system(16, ui::FontWeight::medium));
    // The hidden flag doubles as the panel's mode: `updateNavigation` and `reloadPage` read it to
    // tell whether the page or the notice is showing.
    notice_->setHidden(true);

    ui::View& content = window_->contentView();
    content.addSubview(toolbar_);
    content.addSubview(webView_);
    content.addSubview(notice_);

    using ui::Anchor;
    using ui::Relation;
    auto root = content.shared_from_this();
    // Describes the arrangement that `layout` computes as frames; the two have to be changed
    // together.
    constraints_ = {
        {toolbar_, Anchor::leading, Relation::equal, root, Anchor::leading, 0, "toolbar leading"},
        {toolbar_, Anchor::trailing, Relation::equal, root, Anchor::trailing, 0, "toolbar trailing"},
        {toolbar_, Anchor::top, Relation::equal, root, Anchor::top, 0, "toolbar top"},
        {webView_, Anchor::top, Relation::equal, toolbar_, Anchor::bottom, 0, "page top"},
        {webView_, Anchor::leading, Relation::equal, root, Anchor::leading, 0, "page leading"},
        {webView_, Anchor::trailing, Relation::equal, root, Anchor::trailing, 0, "page trailing"},
        {webView_, Anchor::bottom, Relation::equal, root, Anchor::bottom, 0, "page bottom"},
        {notice_, Anchor::centerX, Relation::equal, webView_, Anchor::centerX, 0, "notice centre x"},
        {notice_, Anchor::centerY, Relation::equal, webView_, Anchor::centerY, 0, "notice centre y"},
        {notice_, Anchor::width, Relation::lessOrEqual, root, Anchor::width, -noticeInset, "notice width"},
    };
    window_->setLayout([weak](ui::Size size) {
        if (auto panel = weak.lock()) panel->layout(size);
    });
    updateNavigation();
}

// The origin is at the bottom left, so the toolbar takes the top and the page the rest: with
// content 740 high and a toolbar of 40, the toolbar sits at y = 700 and the page is 700 high.
void RenewalBrowserPanel::layout(ui::Size content) {
    double toolbarHeight = toolbar_->fittingSize(content.width).height;
    toolbar_->setFrame({{0, content.height - toolbarHeight}, {content.width, toolbarHeight}});
    toolbar_->layoutSubtreeIfNeeded();
    ui::Rect page{{0, 0}, {content.width, content.height - toolbarHeight}};
    webView_->setFrame(page);
    // The natural width is capped first and the height then measured at the capped width, so long
    // text wraps. At a content width of 640 the cap is 576.
    double noticeWidth = std::min(notice_->fittingSize().width, content.width - noticeInset);
    double noticeHeight = notice_->fittingSize(noticeWidth).height;
    notice_->setFrame({{page.midX() - noticeWidth / 2, page.midY() - noticeHeight / 2}, {noticeWidth, noticeHeight}});
}

void RenewalBrowserPanel::show() {
    // Only a window that is not visible is centred; one already on screen stays where the user put
    // it.
    if (!window_->isVisible()) window_->center();
    window_->makeKeyAndOrderFront();
    ui::Application::shared().activateIgnoringOtherApps();
}

void RenewalBrowserPanel::open(const std::string& entryURL, const std::string& websiteURL) {
    ui::assertMainThread("RenewalBrowserPanel::open");
    // Stored before the load begins, because `decideResponse` compares responses with it and
    // `reloadPage` goes back to it.
    entryURL_ = entryURL;
    websiteURL_ = websiteURL;
    website_->setEnabled(true);
    // An earlier notice without an entry address may have left this button off.
    reload_->setEnabled(true);
    show();
    loadEntry(entryURL);
}

void RenewalBrowserPanel::loadEntry(const std::string& url) {
    // The page is uncovered before loading, so the `updateNavigation` call made when the load
    // starts can enable the history buttons again.
    notice_->setHidden(true);
    webView_->setHidden(false);
    webView_->load(url, true);
}

void RenewalBrowserPanel::openForSubaccount(const std::string& websiteURL) {
    ui::assertMainThread("RenewalBrowserPanel::openForSubaccount");
    // Ends a load that may still be running, so that it does not go on behind the notice. The
    // cancellation it reports is ignored in `failed`.
    webView_->stopLoading();
    // Must come before `showNotice`, which enables the reload button only when there is an entry
    // address.
    entryURL_.reset();
    websiteURL_ = websiteURL;
    website_->setEnabled(true);
    showNotice(L10n::text("子账号由主账号续费，请联系主账号持有人。"));
    show();
}

void RenewalBrowserPanel::bringToFront() {
    ui::assertMainThread("RenewalBrowserPanel::bringToFront");
    show();
}

void RenewalBrowserPanel::showNotice(const std::string& text) {
    webView_->setHidden(true);
    notice_->setText(text);
    notice_->setHidden(false);
    // `layout` sizes and centres the notice by its text, so the layout is brought up to date after
    // the text changes.
    window_->layoutIfNeeded();
    status_->setText("");
    progress_->stop();
    // With an entry address the button stays usable as a way to try again from the notice.
    reload_->setEnabled(entryURL_.has_value());
    updateNavigation();
}

void RenewalBrowserPanel::updateNavigation() {
    // While the notice stands in for the page, moving through the history would change a view the
    // user cannot see.
    back_->setEnabled(notice_->hidden() && webView_->canGoBack());
    forward_->setEnabled(notice_->hidden() && webView_->canGoForward());
}

void RenewalBrowserPanel::goBack() {
    webView_->goBack();
}
void RenewalBrowserPanel::goForward() {
    webView_->goForward();
}

void RenewalBrowserPanel::reloadPage() {
    // Behind a notice the entry address is loaded anew, which also brings the page back. Otherwise
    // the current page is reloaded, which may be one reached through links. If the web view has no
    // address yet, the entry address is tried again, and with neither nothing happens.
    if (!notice_->hidden() && entryURL_) {
        loadEntry(*entryURL_);
    } else if (webView_->currentURL()) {
        webView_->reload();
    } else if (entryURL_) {
        loadEntry(*entryURL_);
    }
}

void RenewalBrowserPanel::openWebsite() {
    // `closeAndClear` drops the address without switching the button off, so the action checks for
    // it.
    if (!websiteURL_) return;
    workspace::Workspace::shared().openURL(WebsiteLink::fresh(*websiteURL_));
}

void RenewalBrowserPanel::didStartProvisional(web::WebView&) {
    ui::assertMainThread("RenewalBrowserPanel didStartProvisional");
    status_->setText(L10n::text("正在加载…"));
    progress_->start();
    updateNavigation();
}

void RenewalBrowserPanel::didFinish(web::WebView&) {
    ui::assertMainThread("RenewalBrowserPanel didFinish");
    status_->setText("");
    progress_->stop();
    updateNavigation();
}

// A failure before the page begins to arrive and one after it are handled alike.
void RenewalBrowserPanel::didFailProvisional(web::WebView&, const web::WebError& error) {
    failed(error);
}
void RenewalBrowserPanel::didFail(web::WebView&, const web::WebError& error) {
    failed(error);
}

void RenewalBrowserPanel::failed(const web::WebError& error) {
    ui::assertMainThread("RenewalBrowserPanel failed");
    // A load replaced by another one, a stop, or one our own decision ended.
    if (error.code == web::cancelledCode) return;
    status_->setText(L10n::text("页面加载失败，请检查网络后点击刷新。"));
    progress_->stop();
    updateNavigation();
}

void RenewalBrowserPanel::contentProcessTerminated(web::WebView&) {
    ui::assertMainThread("RenewalBrowserPanel contentProcessTerminated");
    status_->setText(L10n::text("网页进程已停止，请点击刷新。"));
    progress_->stop();
}

void RenewalBrowserPanel::decideAction(web::WebView&, const web::NavigationAction& action, web::Decision decision) {
    ui::assertMainThread("RenewalBrowserPanel decideAction");
    // The scheme is lower-cased first, so "HTTPS" passes too, while "about:blank" must match
    // exactly. A request without an address is refused. The test does not look at the frame, so
    // embedded frames follow the same rule.
    if (action.url && (lowerScheme(*action.url) == "https" || *action.url == "about:blank")) {
        decision.allow();
        return;
    }
    // Nothing is opened elsewhere: a refused link stays refused.
    decision.cancel();
    status_->setText(L10n::text("此链接无法在内置浏览器中打开。"));
}

void RenewalBrowserPanel::decideResponse(web::WebView&, const web::NavigationResponse& response,
                                         web::Decision decision) {
    ui::assertMainThread("RenewalBrowserPanel decideResponse");
    // JSON where the entry page should be is taken as a refusal to open the shop. All the
    // conditions are needed: JSON in a subframe, from another path or without an entry address is
    // let through, and the HTTP status plays no part.
    bool shopRefused = response.mainFrame && entryURL_ && response.url && sameEntry(*entryURL_, *response.url) &&
                       response.mimeType && asciiLower(*response.mimeType) == "application/json";
    if (!shopRefused) {
        decision.allow();
        return;
    }
    // The notice replaces the page first; the cancellation that follows is dropped in `failed`, so
    // no error text appears under it.
    showNotice(L10n::text("无法打开续费页面。请重新登录客户端，或点击「官网网页续费」。"));
    decision.cancel();
}

std::shared_ptr<web::WebView> RenewalBrowserPanel::createWebView(web::WebView& opener,
                                                                 const web::Configuration& configuration,
                                                                 const web::NavigationAction& action) {
    ui::assertMainThread("RenewalBrowserPanel createWebView");
    if (!action.newWindow) return nullptr;
    // The engine's configuration: the child shares this panel's in-memory session.
    auto child = make(configuration, websiteURL_, &opener);
    // Both pointers are weak: the parent owns the child, and a child holding itself through its
    // own callback would never be freed.
    child->onClose = [parent = weak_from_this(), weakChild = std::weak_ptr(child)] {
        auto panel = parent.lock();
        auto closing = weakChild.lock();
        if (!panel || !closing) return;
        std::erase_if(panel->children_, [&](const auto& element) { return element == closing; });
    };
    // This entry keeps the child alive after the call returns, since its delegates and button
    // actions refer to it only weakly.
    children_.push_back(child);
    child->show();
    return child->webView_;
}

void RenewalBrowserPanel::webViewDidClose(web::WebView&) {
    ui::assertMainThread("RenewalBrowserPanel webViewDidClose");
    window_->close();
}

void RenewalBrowserPanel::windowWillClose() {
    ui::assertMainThread("RenewalBrowserPanel windowWillClose");
    // A child's onClose removes it from its parent while it is still closing.
    auto self = shared_from_this();
    // The list is emptied before the loop, so a child's `onClose` finds nothing to erase and
    // cannot change the vector being walked.
    auto taken = std::exchange(children_, {});
    for (const auto& child : taken) child->closeAndClear();
    webView_->stopLoading();
    if (onClose) onClose();
}

void RenewalBrowserPanel::closeAndClear() {
    ui::assertMainThread("RenewalBrowserPanel::closeAndClear");
    auto self = shared_from_this();
    // Looping over a copy matters because a closing child erases itself from `children_`; the copy
    // also keeps each child alive through its own call.
    auto copy = children_;
    for (const auto& child : copy) child->closeAndClear();
    children_.clear();
    webView_->stopLoading();
    // Without its delegates the web view can no longer report to this panel, so late load events
    // do not touch the status or the buttons.
    webView_->setNavigationDelegate({});
    webView_->setUIDelegate({});
    entryURL_.reset();
    websiteURL_.reset();
    // Closed last, with children and addresses already gone. The window's own delegate is still
    // set, so `windowWillClose` can run and call `onClose`.
    window_->close();
}

}  // namespace velora

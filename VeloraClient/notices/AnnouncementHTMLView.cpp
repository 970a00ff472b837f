#include "VeloraClient/notices/AnnouncementHTMLView.h"

#include <utility>

#include "VeloraClient/notices/AnnouncementHTML.h"
#include "platform/url/Url.h"
#include "platform/web/WebErrors.h"
#include "platform/workspace/Workspace.h"

namespace velora {
namespace {

// The address split without resolving it, an empty path written "/", and rebuilt.
std::optional<std::string> normalisedBase(const std::optional<std::string>& address) {
    if (!address) return std::nullopt;
    auto parts = url::parse(*address);
    if (!parts) return std::nullopt;
    // push_back: g++ 12 warns of an overlapping copy when a one-character literal is assigned here.
    if (parts->path.empty()) parts->path.push_back('/');
    return url::build(*parts);
}

}  // namespace

std::shared_ptr<AnnouncementHTMLView> AnnouncementHTMLView::make(std::string_view body,
                                                                 std::optional<std::string> baseURL, OpenLink openLink,
                                                                 std::function<void()> fallback) {
    if (!openLink) openLink = [](const std::string& url) { workspace::Workspace::shared().openURL(url); };
    auto view = std::shared_ptr<AnnouncementHTMLView>(
        new AnnouncementHTMLView(normalisedBase(baseURL), std::move(openLink), std::move(fallback)));
    // Every announcement gets a store of its own, so two never share cookies.
    view->view_ = web::WebView::make({.dataStore = web::DataStore::nonPersistent(),
                                      .javaScriptEnabled = false,
                                      .javaScriptCanOpenWindowsAutomatically = false});
    view->view_->setNavigationDelegate(view);
    view->view_->loadHTML(AnnouncementHTML::document(body), view->baseURL_);
    return view;
}

AnnouncementHTMLView::AnnouncementHTMLView(std::optional<std::string> baseURL, OpenLink openLink,
                                           std::function<void()> fallback)
    : fallback_(std::move(fallback)), openLink_(std::move(openLink)), baseURL_(std::move(baseURL)) {}

bool AnnouncementHTMLView::isOwnLoad(const std::optional<std::string>& url) const {
    if (url == "about:blank") return true;
    if (!url || !baseURL_) return !url && !baseURL_;
    // The engine asks for the base as it writes addresses (lower-case host, no default port).
    return web::canonicalAddress(*url) == web::canonicalAddress(*baseURL_);
}

void AnnouncementHTMLView::decideAction(web::WebView&, const web::NavigationAction& action, web::Decision decision) {
    if (action.type == web::NavigationType::linkActivated) {
        // The view never follows a link itself; the browser gets the ones that may leave.
        if (action.url && AnnouncementHTML::externalLink(*action.url)) openLink_(*action.url);
        decision.cancel();
        return;
    }
    if (initialNavigationPending_ && isOwnLoad(action.url)) {
        initialNavigationPending_ = false;
        decision.allow();
        return;
    }
    decision.cancel();
}

void AnnouncementHTMLView::decideResponse(web::WebView&, const web::NavigationResponse&, web::Decision decision) {
    decision.allow();
}

void AnnouncementHTMLView::didFailProvisional(web::WebView&, const web::WebError& error) {
    failed(error);
}

void AnnouncementHTMLView::didFail(web::WebView&, const web::WebError& error) {
    failed(error);
}

void AnnouncementHTMLView::contentProcessTerminated(web::WebView&) {
    const auto alive = shared_from_this();
    if (fallback_) fallback_();
}

void AnnouncementHTMLView::failed(const web::WebError& error) {
    if (error.code == web::cancelledCode) return;
    // The owner may let go of the view in its fallback.
    const auto alive = shared_from_this();
    if (fallback_) fallback_();
}

}  // namespace velora

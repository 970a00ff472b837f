#include "platform/web/WebView.h"

#include <utility>

#include "runtime/SharedSlot.h"

namespace velora::web {

namespace {
SharedSlot<WebEngineFactory>& factorySlot() {
    static SharedSlot<WebEngineFactory> slot(nullptr);
    return slot;
}
}  // namespace

WebEngineFactory* WebEngineFactory::shared() { return factorySlot().get(); }

std::shared_ptr<WebEngineFactory> WebEngineFactory::replaceShared(std::shared_ptr<WebEngineFactory> factory) {
    return factorySlot().replace(std::move(factory));
}

std::shared_ptr<WebView> WebView::make(Configuration configuration, WebView* related) {
    auto view = std::shared_ptr<WebView>(new WebView(std::move(configuration)));
    if (WebEngineFactory* factory = WebEngineFactory::shared()) {
        view->engine_ = factory->make(*view, view->configuration_, related);
    }
    return view;
}

void WebView::loadHTML(const std::string& html, const std::optional<std::string>& base) {
    if (engine_) engine_->loadHTML(html, base);
}
void WebView::load(const std::string& url, bool reloadIgnoringCache) {
    if (engine_) engine_->load(url, reloadIgnoringCache);
}
void WebView::reload() {
    if (engine_) engine_->reload();
}
void WebView::stopLoading() {
    if (engine_) engine_->stopLoading();
}
void WebView::goBack() {
    if (engine_) engine_->goBack();
}
void WebView::goForward() {
    if (engine_) engine_->goForward();
}
bool WebView::canGoBack() const {
    return engine_ && engine_->canGoBack();
}
bool WebView::canGoForward() const {
    return engine_ && engine_->canGoForward();
}
std::optional<std::string> WebView::currentURL() const {
    return engine_ ? engine_->currentURL() : std::nullopt;
}
void WebView::setBackForwardGestures(bool enabled) {
    if (engine_) engine_->setBackForwardGestures(enabled);
}

void WebView::engineDecideAction(const NavigationAction& action, Decision decision) {
    auto self = std::static_pointer_cast<WebView>(shared_from_this());
    if (auto delegate = navigation_.lock()) {
        delegate->decideAction(*this, action, std::move(decision));
    } else {
        decision.allow();
    }
}

void WebView::engineDecideResponse(const NavigationResponse& response, Decision decision) {
    auto self = std::static_pointer_cast<WebView>(shared_from_this());
    if (auto delegate = navigation_.lock()) {
        delegate->decideResponse(*this, response, std::move(decision));
    } else {
        decision.allow();
    }
}

void WebView::engineStarted() {
    auto self = shared_from_this();
    if (auto delegate = navigation_.lock()) delegate->didStartProvisional(*this);
}

void WebView::engineFinished() {
    auto self = shared_from_this();
    if (auto delegate = navigation_.lock()) delegate->didFinish(*this);
}

void WebView::engineFailed(const WebError& error, bool provisional) {
    auto self = shared_from_this();  // a failure handler may release the view
    auto delegate = navigation_.lock();
    if (!delegate) return;
    if (provisional) {
        delegate->didFailProvisional(*this, error);
    } else {
        delegate->didFail(*this, error);
    }
}

void WebView::engineTerminated() {
    auto self = shared_from_this();
    if (auto delegate = navigation_.lock()) delegate->contentProcessTerminated(*this);
}

std::shared_ptr<WebView> WebView::engineCreatePopup(const NavigationAction& action) {
    auto self = shared_from_this();
    auto delegate = ui_.lock();
    if (!delegate) return nullptr;
    return delegate->createWebView(*this, configuration_, action);
}

void WebView::engineClose() {
    auto self = shared_from_this();
    if (auto delegate = ui_.lock()) delegate->webViewDidClose(*this);
}

}  // namespace velora::web

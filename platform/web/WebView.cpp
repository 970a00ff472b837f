/*
 * Links a WebView with its engine in both directions. Commands are forwarded to engine_ and do
 * nothing when there is none; the engine* methods pass events to the navigation or UI delegate, if
 * it still exists, and hold the view alive meanwhile. Engines come from one replaceable,
 * program-wide factory, and useWebKitModule installs one that loads a shared library when first
 * needed.
 */
#include "platform/web/WebView.h"

#include <dlfcn.h>

#include <cstdio>
#include <utility>

#include "platform/ui/Application.h"

#include "runtime/SharedSlot.h"

namespace velora::web {

namespace {
// Built on the first call, so it is ready whoever asks first. It starts out null, and views made
// before a factory is installed have no engine.
SharedSlot<WebEngineFactory>& factorySlot() {
    static SharedSlot<WebEngineFactory> slot(nullptr);
    return slot;
}
}  // namespace

WebEngineFactory* WebEngineFactory::shared() {
    return factorySlot().get();
}

std::shared_ptr<WebEngineFactory> WebEngineFactory::replaceShared(std::shared_ptr<WebEngineFactory> factory) {
    return factorySlot().replace(std::move(factory));
}

namespace {

// Loads the module on the first view; the toolkit comes first (WebKit's widgets are GTK's).
class ModuleFactory final : public WebEngineFactory {
public:
    explicit ModuleFactory(std::string module) : module_(std::move(module)) {}

    std::unique_ptr<WebEngine> make(WebView& view, const Configuration& configuration, WebView* related) override {
        WebEngineFactory* loaded = load();
        // nullptr leaves the view without an engine, and its commands then do nothing.
        return loaded ? loaded->make(view, configuration, related) : nullptr;
    }
    void trustCertificateForHost(const std::string& pem, const std::string& host) override {
        if (WebEngineFactory* loaded = load()) loaded->trustCertificateForHost(pem, host);
    }

private:
    WebEngineFactory* load() {
        // There is one attempt only. tried_ is set before the checks below, so a missing backend
        // or toolkit is remembered as well: the application must be ready for both before the
        // first view is made or certificate trusted.
        if (tried_) return loaded_;
        tried_ = true;
        if (!ui::Application::shared().backendForShowing() || !ui::Application::shared().toolkitLoaded())
            return nullptr;
        // Never unloaded: the engine's processes and callbacks live as long as the program.
        void* handle = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "web: cannot load %s: %s\n", module_.c_str(), dlerror());
            return nullptr;
        }
        using Entry = WebEngineFactory* (*)();
        // dlsym looks the name up exactly as written, so the module must export it unmangled. The
        // cast checks nothing; the function has to match Entry. If the symbol is absent, the
        // result is the same as for a module that failed to load.
        auto entry = reinterpret_cast<Entry>(dlsym(handle, "velora_web_engine_factory"));
        loaded_ = entry ? entry() : nullptr;
        return loaded_;
    }

    std::string module_;
    bool tried_ = false;
    WebEngineFactory* loaded_ = nullptr;
};

}  // namespace

void useWebKitModule(std::string module) {
    // Only stores the name; a wrong path shows up at the first load, not here.
    WebEngineFactory::replaceShared(std::make_shared<ModuleFactory>(std::move(module)));
}

std::shared_ptr<WebView> WebView::make(Configuration configuration, WebView* related) {
    // The shared_ptr must own the view before the engine is made, because the engine* methods call
    // shared_from_this(), which throws for an unowned object.
    auto view = std::shared_ptr<WebView>(new WebView(std::move(configuration)));
    if (WebEngineFactory* factory = WebEngineFactory::shared()) {
        // Passes the view's own copy, since `configuration` was moved from above.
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
    // Without an engine the answer is false.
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
    // Not used again, but needed: the delegate may release the last other reference to the view
    // while it runs.
    auto self = std::static_pointer_cast<WebView>(shared_from_this());
    if (auto delegate = navigation_.lock()) {
        // The delegate now owns the decision and may answer after this returns. If it drops it
        // unanswered, the destructor cancels, whereas having no delegate at all allows.
        delegate->decideAction(*this, action, std::move(decision));
    } else {
        decision.allow();
    }
}

void WebView::engineDecideResponse(const NavigationResponse& response, Decision decision) {
    // Holds the view for the length of the call, as in engineDecideAction.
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
    // Locking also keeps the delegate alive until the callback has returned.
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
    // Passes on the opener's configuration, and with it the dataStore that the pop-up can share. A
    // null result, here or without a delegate above, means no pop-up.
    return delegate->createWebView(*this, configuration_, action);
}

void WebView::engineClose() {
    // The handler will often let go of the view. If `self` is then the last reference, the view is
    // destroyed as this function returns, so the calling engine must not use the view afterwards.
    auto self = shared_from_this();
    if (auto delegate = ui_.lock()) delegate->webViewDidClose(*this);
}

}  // namespace velora::web

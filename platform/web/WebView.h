#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/View.h"
#include "platform/web/Decision.h"
#include "platform/web/WebTypes.h"

namespace velora::web {

class WebView;

class NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;
    virtual void decideAction(WebView& view, const NavigationAction& action, Decision decision) = 0;
    virtual void decideResponse(WebView& view, const NavigationResponse& response, Decision decision) = 0;
    virtual void didStartProvisional(WebView&) {}
    virtual void didFinish(WebView&) {}
    virtual void didFailProvisional(WebView&, const WebError&) {}
    virtual void didFail(WebView&, const WebError&) {}
    virtual void contentProcessTerminated(WebView&) {}
};

class UIDelegate {
public:
    virtual ~UIDelegate() = default;
    // A pop-up: the view to load it in, made with `configuration`, or null to refuse it.
    virtual std::shared_ptr<WebView> createWebView(WebView& opener, const Configuration& configuration,
                                                   const NavigationAction& action) = 0;
    virtual void webViewDidClose(WebView&) {}
};

// What a web view asks of its engine (the WebKit module, or the fake in tests).
class WebEngine {
public:
    virtual ~WebEngine() = default;
    virtual void loadHTML(const std::string& html, const std::optional<std::string>& base) = 0;
    virtual void load(const std::string& url, bool reloadIgnoringCache) = 0;
    virtual void reload() = 0;
    virtual void stopLoading() = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    virtual std::optional<std::string> currentURL() const = 0;
    virtual void setBackForwardGestures(bool enabled) = 0;
    // The toolkit widget showing the page, when the engine has one.
    virtual void* nativeWidget() const { return nullptr; }
};

// Makes the engine of each new web view.
class WebEngineFactory {
public:
    virtual ~WebEngineFactory() = default;
    // `related`: the opener of a pop-up (same process and data).
    virtual std::unique_ptr<WebEngine> make(WebView& view, const Configuration& configuration, WebView* related) = 0;
    // The process's factory; none until the toolkit's web module or a test sets one (views then load nothing).
    static WebEngineFactory* shared();
    static std::shared_ptr<WebEngineFactory> replaceShared(std::shared_ptr<WebEngineFactory> factory);
    // Tests only: trust this PEM certificate for `host` (the loopback server's leaf).
    virtual void trustCertificateForHost(const std::string& /*pem*/, const std::string& /*host*/) {}
};

// Makes the shared factory the WebKit module at `module` (an absolute path), loaded when the first
// web view is made, after the toolkit. Without a display or the module, views load nothing.
void useWebKitModule(std::string module);

// A web page in the widget model. Delegates are held weakly; every entry point from the engine
// goes through the view, which answers each decision exactly once.
class WebView : public ui::View {
public:
    static std::shared_ptr<WebView> make(Configuration configuration, WebView* related = nullptr);

    const Configuration& configuration() const { return configuration_; }
    void loadHTML(const std::string& html, const std::optional<std::string>& base);
    void load(const std::string& url, bool reloadIgnoringCache = false);
    void reload();
    void stopLoading();
    void goBack();
    void goForward();
    bool canGoBack() const;
    bool canGoForward() const;
    std::optional<std::string> currentURL() const;
    void setBackForwardGestures(bool enabled);

    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) { navigation_ = std::move(delegate); }
    void setUIDelegate(std::weak_ptr<UIDelegate> delegate) { ui_ = std::move(delegate); }

    WebEngine* engine() const { return engine_.get(); }
    void* nativeWidget() const override { return engine_ ? engine_->nativeWidget() : nullptr; }

    // From the engine. A decision no delegate takes is allowed for actions and responses alike,
    // as a view without a navigation delegate does.
    void engineDecideAction(const NavigationAction& action, Decision decision);
    void engineDecideResponse(const NavigationResponse& response, Decision decision);
    void engineStarted();
    void engineFinished();
    void engineFailed(const WebError& error, bool provisional);
    void engineTerminated();
    std::shared_ptr<WebView> engineCreatePopup(const NavigationAction& action);
    void engineClose();

private:
    explicit WebView(Configuration configuration) : configuration_(std::move(configuration)) {}

    Configuration configuration_;
    std::unique_ptr<WebEngine> engine_;
    std::weak_ptr<NavigationDelegate> navigation_;
    std::weak_ptr<UIDelegate> ui_;
};

}  // namespace velora::web

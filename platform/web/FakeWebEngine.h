#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/WebView.h"

namespace velora::web {

// An engine for tests: records what the view asked and lets the test play the engine's side:
// navigations (the page's own load, link clicks, redirects, refreshes, sub-frames), responses,
// failures, pop-ups, close requests and a crashed content process. Addresses are canonicalised
// as the real engine writes them.
class FakeWebEngine final : public WebEngine {
public:
    struct Load {
        enum class Kind { html, url, reload, stop } kind;
        std::string content;  // the HTML or the address
        std::optional<std::string> base;
        bool ignoringCache = false;
        bool operator==(const Load&) const = default;
    };

    explicit FakeWebEngine(WebView& view) : view_(view) {}

    void loadHTML(const std::string& html, const std::optional<std::string>& base) override;
    void load(const std::string& url, bool reloadIgnoringCache) override;
    void reload() override;
    void stopLoading() override;
    void goBack() override {}
    void goForward() override {}
    bool canGoBack() const override { return canGoBack_; }
    bool canGoForward() const override { return canGoForward_; }
    std::optional<std::string> currentURL() const override { return currentURL_; }
    void setBackForwardGestures(bool enabled) override { gestures_ = enabled; }

    const std::vector<Load>& loads() const { return loads_; }
    bool gestures() const { return gestures_; }
    void setCanGoBack(bool can) { canGoBack_ = can; }
    void setCanGoForward(bool can) { canGoForward_ = can; }
    void setCurrentURL(std::optional<std::string> url) { currentURL_ = std::move(url); }

    // Asks the view for a navigation decision; returns the answer (none: kept unanswered).
    std::optional<bool> navigate(NavigationAction action);
    // The own load the last loadHTML asked for: "about:blank" without a base, else the base as the
    // engine canonicalises it; type other, main frame.
    std::optional<bool> navigateOwnLoad();
    std::optional<bool> respond(NavigationResponse response);
    void start() { view_.engineStarted(); }
    void finish() { view_.engineFinished(); }
    void fail(std::string_view domain, long code, bool provisional);
    void terminate() { view_.engineTerminated(); }
    std::shared_ptr<WebView> popup(NavigationAction action) { return view_.engineCreatePopup(action); }
    void requestClose() { view_.engineClose(); }

    // Every decision the view answered, in order: true allowed.
    const std::vector<bool>& answers() const { return *answers_; }

private:
    WebView& view_;
    std::vector<Load> loads_;
    bool gestures_ = true;
    bool canGoBack_ = false;
    bool canGoForward_ = false;
    std::optional<std::string> currentURL_;
    std::optional<std::string> lastBase_;
    std::shared_ptr<std::vector<bool>> answers_ = std::make_shared<std::vector<bool>>();
};

// Gives every new view a FakeWebEngine and remembers them.
class FakeWebEngineFactory final : public WebEngineFactory {
public:
    std::unique_ptr<WebEngine> make(WebView& view, const Configuration& configuration, WebView* related) override;
    // The engine of a view made while this factory was installed.
    FakeWebEngine* engineOf(const WebView& view) const;
    // The related view each pop-up engine was made with, in order.
    std::vector<const WebView*> relatedViews;
    std::vector<Configuration> configurations;

private:
    std::vector<std::pair<const WebView*, FakeWebEngine*>> engines_;
};

}  // namespace velora::web

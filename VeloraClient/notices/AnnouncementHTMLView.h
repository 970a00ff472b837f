#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/WebView.h"

namespace velora {

// One announcement as a script-less page. It loads the page of `AnnouncementHTML::document` with
// nothing kept beyond its own life, lets exactly one navigation happen (the page's own load),
// hands clicked links that may leave to `openLink`, and reports every real failure to `fallback`
// so that its owner can show the plain text instead. Main thread only.
class AnnouncementHTMLView : public web::NavigationDelegate, public std::enable_shared_from_this<AnnouncementHTMLView> {
public:
    using OpenLink = std::function<void(const std::string& url)>;

    // Starts loading at once. Without `openLink`, links go to the default browser.
    static std::shared_ptr<AnnouncementHTMLView> make(std::string_view body, std::optional<std::string> baseURL,
                                                      OpenLink openLink, std::function<void()> fallback);

    // The web view to place in a window; sized by its owner.
    web::WebView& view() const { return *view_; }
    std::shared_ptr<web::WebView> sharedView() const { return view_; }
    // The base address after normalisation: an empty path written "/".
    const std::optional<std::string>& baseURL() const { return baseURL_; }
    bool initialNavigationPending() const { return initialNavigationPending_; }

    void decideAction(web::WebView& view, const web::NavigationAction& action, web::Decision decision) override;
    void decideResponse(web::WebView& view, const web::NavigationResponse& response, web::Decision decision) override;
    void didFailProvisional(web::WebView& view, const web::WebError& error) override;
    void didFail(web::WebView& view, const web::WebError& error) override;
    void contentProcessTerminated(web::WebView& view) override;

private:
    AnnouncementHTMLView(std::optional<std::string> baseURL, OpenLink openLink, std::function<void()> fallback);
    bool isOwnLoad(const std::optional<std::string>& url) const;
    void failed(const web::WebError& error);

    std::function<void()> fallback_;
    OpenLink openLink_;
    std::optional<std::string> baseURL_;
    bool initialNavigationPending_ = true;
    std::shared_ptr<web::WebView> view_;
};

}  // namespace velora

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Constraint.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/StackView.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"

namespace velora {

// The embedded browser in which the user renews on the shop: HTTPS pages and "about:blank" only,
// cookies in memory only, the shop's JSON answer at the entry address taken as "cannot open", and
// pop-ups opened in further panels of the same kind that close with it. Shows no alerts: its status
// line and notice say everything. Main thread; made with `make`.
class RenewalBrowserPanel : public std::enable_shared_from_this<RenewalBrowserPanel>,
                            public ui::WindowDelegate,
                            public web::NavigationDelegate,
                            public web::UIDelegate {
public:
    // No configuration: a new one with its own in-memory data store (pop-ups get the engine's).
    static std::shared_ptr<RenewalBrowserPanel> make(std::optional<web::Configuration> configuration = std::nullopt,
                                                     std::optional<std::string> websiteURL = std::nullopt);

    // Loads the entry address (bypassing any cached copy) and shows the window.
    void open(const std::string& entryURL, const std::string& websiteURL);
    // Shows the sub-account notice instead of a page.
    void openForSubaccount(const std::string& websiteURL);
    void bringToFront();
    // Closes the pop-ups and the window, detaches the page and forgets both addresses; the owner
    // releases the panel afterwards.
    void closeAndClear();

    // Called once each time the window closes.
    std::function<void()> onClose;

    // For tests and the toolkit.
    ui::Window& window() const { return *window_; }
    web::WebView& webView() const { return *webView_; }
    ui::Button& backButton() const { return *back_; }
    ui::Button& forwardButton() const { return *forward_; }
    ui::Button& reloadButton() const { return *reload_; }
    ui::Button& websiteButton() const { return *website_; }
    ui::Label& statusLine() const { return *status_; }
    ui::Label& notice() const { return *notice_; }
    ui::ProgressIndicator& spinner() const { return *progress_; }
    const std::vector<std::shared_ptr<RenewalBrowserPanel>>& children() const { return children_; }
    const std::optional<std::string>& entryURL() const { return entryURL_; }
    const std::optional<std::string>& websiteURL() const { return websiteURL_; }
    const std::vector<ui::Constraint>& constraints() const { return constraints_; }

    // Window and web-view delegates.
    void windowWillClose() override;
    void decideAction(web::WebView& view, const web::NavigationAction& action, web::Decision decision) override;
    void decideResponse(web::WebView& view, const web::NavigationResponse& response, web::Decision decision) override;
    void didStartProvisional(web::WebView& view) override;
    void didFinish(web::WebView& view) override;
    void didFailProvisional(web::WebView& view, const web::WebError& error) override;
    void didFail(web::WebView& view, const web::WebError& error) override;
    void contentProcessTerminated(web::WebView& view) override;
    std::shared_ptr<web::WebView> createWebView(web::WebView& opener, const web::Configuration& configuration,
                                                const web::NavigationAction& action) override;
    void webViewDidClose(web::WebView& view) override;

private:
    RenewalBrowserPanel(web::Configuration configuration, std::optional<std::string> websiteURL, web::WebView* related);
    static std::shared_ptr<RenewalBrowserPanel> make(web::Configuration configuration,
                                                     std::optional<std::string> websiteURL, web::WebView* related);
    void build();
    void layout(ui::Size content);
    void show();
    void loadEntry(const std::string& url);
    void showNotice(const std::string& text);
    void updateNavigation();
    void failed(const web::WebError& error);
    void goBack();
    void goForward();
    void reloadPage();
    void openWebsite();

    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<web::WebView> webView_;
    std::shared_ptr<ui::Button> back_;
    std::shared_ptr<ui::Button> forward_;
    std::shared_ptr<ui::Button> reload_;
    std::shared_ptr<ui::Button> website_;
    std::shared_ptr<ui::Label> status_;
    std::shared_ptr<ui::ProgressIndicator> progress_;
    std::shared_ptr<ui::Label> notice_;
    std::shared_ptr<ui::StackView> toolbar_;
    std::optional<std::string> entryURL_;
    std::optional<std::string> websiteURL_;
    std::vector<std::shared_ptr<RenewalBrowserPanel>> children_;
    std::vector<ui::Constraint> constraints_;
};

}  // namespace velora

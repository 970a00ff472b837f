/*
 * Plays the web engine's part against the renewal browser panel: a fake engine asks for
 * navigations and reports responses, failures and pop-ups, and a recording workspace notes what
 * would be opened outside. The fixture puts both fakes in place of the shared objects before it
 * makes the panel, because the panel's engine is looked up in the fake factory afterwards. A test
 * opens the panel first, then feeds it engine events. The panel's decisions are read from the
 * fakes' return values and from its status line, notice, buttons and child panels.
 */
#include "VeloraClient/windows/RenewalBrowserPanel.h"

#include <gtest/gtest.h>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/testing/UiDriver.h"
#include "platform/web/FakeWebEngine.h"
#include "platform/workspace/Workspace.h"

namespace velora {
namespace {

namespace driver = ui::testing;
using web::NavigationAction;
using web::NavigationResponse;
using web::NavigationType;

// The capitals in the host are deliberate. The responses below name shop.example in lower case and
// still count as the entry address, so the host is compared without regard to case, while the case
// with "/appapi/redirect" shows that the path is not.
const std::string entry = "https://Shop.Example/appApi/redirect?target=renew&access_token=t";
const std::string website = "https://www.example";

// Member order carries the set-up: each fake exists before the initializer after it makes it the
// shared object and keeps the one it replaced. Members are destroyed in reverse, so the panel goes
// before the fakes and the application goes last.
struct RenewalFixture {
    driver::HeadlessApplication app;
    std::shared_ptr<web::FakeWebEngineFactory> engines = std::make_shared<web::FakeWebEngineFactory>();
    std::shared_ptr<web::WebEngineFactory> previousEngines = web::WebEngineFactory::replaceShared(engines);
    std::shared_ptr<workspace::RecordingWorkspace> workspace = std::make_shared<workspace::RecordingWorkspace>();
    std::shared_ptr<workspace::Workspace> previousWorkspace = workspace::Workspace::replaceShared(workspace);
    std::shared_ptr<RenewalBrowserPanel> panel;
    int closes = 0;

    // The panel is made in the body, once the screens are set and both replacements have been done
    // by the member initializers. Made any earlier, it could not be relied on to use the fake
    // engine.
    RenewalFixture() {
        app.backend().setScreens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}});
        panel = RenewalBrowserPanel::make();
        panel->onClose = [this] { ++closes; };
    }
    // Puts the previous shared objects back, since they are global to the process and a later test
    // would otherwise meet this fixture's fakes. The body runs before the members are destroyed,
    // so the panel still exists at this point.
    ~RenewalFixture() {
        web::WebEngineFactory::replaceShared(previousEngines);
        workspace::Workspace::replaceShared(previousWorkspace);
    }
    // Finds the fake through the panel's own web view, because a pop-up panel has an engine
    // separate from its parent's. The overload without an argument means the main panel.
    web::FakeWebEngine& engine(const RenewalBrowserPanel& of) { return *engines->engineOf(of.webView()); }
    web::FakeWebEngine& engine() { return engine(*panel); }
};

TEST(RenewalBrowserPanel, OnlyHttpsAndAboutBlankAreLoadedAndNothingIsOpenedElsewhere) {
    const std::string refused = L10n::text("此链接无法在内置浏览器中打开。");
    struct Case {
        std::optional<std::string> url;
        bool mainFrame;
        bool allowed;
    };
    // The scheme matches in either case, but about:blank has to match exactly: a fragment or a
    // query after it is refused. An action without an address is refused too, and so is plain HTTP
    // in a subframe, where mainFrame is false.
    for (const Case& c : std::initializer_list<Case>{
             {"https://h/", true, true},
             {"HTTPS://h/", true, true},
             {"about:blank", true, true},
             {"about:blank#x", true, false},
             {"about:blank?x", true, false},
             {"http://h/", true, false},
             {"mailto:a@b", true, false},
             {"tel:1", true, false},
             {std::nullopt, true, false},
             {"http://h/", false, false},
         }) {
        // A fresh fixture for each row keeps the refusal text of one row from showing up in the
        // next, where an allowed address expects an empty status line.
        RenewalFixture f;
        f.panel->open(entry, website);
        auto answer = f.engine().navigate({NavigationType::linkActivated, c.url, false, c.mainFrame});
        EXPECT_EQ(answer, c.allowed) << c.url.value_or("none");
        EXPECT_EQ(f.panel->statusLine().text(), c.allowed ? "" : refused);
        EXPECT_TRUE(f.workspace->openedURLs.empty());
    }
}

TEST(RenewalBrowserPanel, JsonAnswerAtTheEntryAddressShowsTheShopNotice) {
    const std::string shop = L10n::text("无法打开续费页面。请重新登录客户端，或点击「官网网页续费」。");
    struct Case {
        NavigationResponse response;
        bool cancelled;
    };
    // The load is cancelled only when three things hold together: the response is for the main
    // frame, its address is the entry address with the query left out, and its type is JSON in
    // either case. For example "?x" with "Application/JSON" is cancelled, while a missing address
    // or type lets the load go on.
    for (const Case& c : std::initializer_list<Case>{
             {{true, "https://shop.example/appApi/redirect", "application/json"}, true},
             {{true, "https://shop.example/appApi/redirect?x", "Application/JSON"}, true},
             {{true, "https://shop.example/appApi/other", "application/json"}, false},
             {{true, "https://shop.example/appapi/redirect", "application/json"}, false},
             {{false, "https://shop.example/appApi/redirect", "application/json"}, false},
             {{true, "https://shop.example/appApi/redirect", std::nullopt}, false},
             {{true, std::nullopt, "application/json"}, false},
             {{true, "https://shop.example/appApi/redirect", "text/html"}, false},
         }) {
        RenewalFixture f;
        f.panel->open(entry, website);
        // Starting the load sets the spinner going, so the later check that it stands still proves
        // that the cancellation stopped it.
        f.engine().start();
        EXPECT_EQ(f.engine().respond(c.response), !c.cancelled) << c.response.url.value_or("none");
        EXPECT_EQ(!f.panel->notice().hidden(), c.cancelled);
        EXPECT_EQ(f.panel->webView().hidden(), c.cancelled);
        // The rows that are let through end here, as what follows describes the panel only while
        // the notice is up.
        if (!c.cancelled) continue;
        EXPECT_EQ(f.panel->notice().text(), shop);
        // The interrupted load that follows is our own cancellation: no failure text.
        f.engine().fail("WebKitPolicyError", web::cancelledCode, true);
        EXPECT_EQ(f.panel->statusLine().text(), "");
        EXPECT_FALSE(f.panel->spinner().isAnimating());
        // Reload stays usable under the notice because the entry can be asked for again; going
        // back is switched off although the web view is merely hidden.
        EXPECT_TRUE(f.panel->reloadButton().enabled());
        EXPECT_FALSE(f.panel->backButton().enabled());
    }
    // Without an entry address (a sub-account) the rule never applies.
    RenewalFixture f;
    f.panel->openForSubaccount(website);
    EXPECT_EQ(f.engine().respond({true, "https://shop.example/appApi/redirect", "application/json"}), true);
}

TEST(RenewalBrowserPanel, LoadEventsInTheStatusLine) {
    RenewalFixture f;
    f.panel->open(entry, website);
    ASSERT_FALSE(f.engine().loads().empty());
    // The whole record is compared, so the address has to reach the engine unchanged, capitals in
    // the host included.
    EXPECT_EQ(f.engine().loads().back(),
              (web::FakeWebEngine::Load{web::FakeWebEngine::Load::Kind::url, entry, {}, true}));
    f.engine().setCanGoBack(true);
    f.engine().start();
    EXPECT_EQ(f.panel->statusLine().text(), L10n::text("正在加载…"));
    EXPECT_TRUE(f.panel->spinner().isAnimating());
    EXPECT_TRUE(f.panel->backButton().enabled());
    // A cancelled load leaves the loading text and the spinner as they were, as happens when one
    // load gives way to another. Code 1 in the same domain is a real failure: it stops the spinner
    // and shows the failure text.
    f.engine().fail("WebKitNetworkError", web::cancelledCode, true);
    EXPECT_EQ(f.panel->statusLine().text(), L10n::text("正在加载…"));
    EXPECT_TRUE(f.panel->spinner().isAnimating());
    f.engine().fail("WebKitNetworkError", 1, false);
    EXPECT_EQ(f.panel->statusLine().text(), L10n::text("页面加载失败，请检查网络后点击刷新。"));
    EXPECT_FALSE(f.panel->spinner().isAnimating());
    EXPECT_TRUE(f.panel->notice().hidden()) << "a failure never brings up the notice";
    f.engine().start();
    f.engine().finish();
    EXPECT_EQ(f.panel->statusLine().text(), "");
    f.engine().terminate();
    EXPECT_EQ(f.panel->statusLine().text(), L10n::text("网页进程已停止，请点击刷新。"));
}

TEST(RenewalBrowserPanel, SubaccountNoticeAndReload) {
    RenewalFixture f;
    EXPECT_FALSE(f.panel->websiteButton().enabled()) << "no website address yet";
    driver::click(f.panel->websiteButton());
    EXPECT_TRUE(f.workspace->openedURLs.empty());

    f.panel->open(entry, website);
    // With a history to go back to, the disabled back button below must come from the sub-account
    // state and not from an empty history.
    f.engine().setCanGoBack(true);
    f.engine().start();
    f.panel->openForSubaccount(website);
    EXPECT_EQ(f.engine().loads().back().kind, web::FakeWebEngine::Load::Kind::stop);
    EXPECT_EQ(f.panel->notice().text(), L10n::text("子账号由主账号续费，请联系主账号持有人。"));
    EXPECT_FALSE(f.panel->reloadButton().enabled());
    EXPECT_FALSE(f.panel->backButton().enabled());
    EXPECT_FALSE(f.panel->forwardButton().enabled());
    EXPECT_TRUE(f.panel->websiteButton().enabled());
    EXPECT_EQ(f.panel->statusLine().text(), "");

    driver::click(f.panel->websiteButton());
    ASSERT_EQ(f.workspace->openedURLs.size(), 1u);
    // Only the start of the opened address is compared: the panel appends a query parameter whose
    // value is left open here.
    EXPECT_TRUE(f.workspace->openedURLs[0].starts_with(website + "?_zqv="));

    // Reload: the notice with an entry brings the page back; else the page reloads; else the entry.
    f.panel->open(entry, website);
    f.engine().respond({true, "https://shop.example/appApi/redirect", "application/json"});
    // Counted after the JSON answer, so that whatever the cancellation recorded is not taken for
    // the single load the reload button must cause.
    std::size_t loads = f.engine().loads().size();
    driver::click(f.panel->reloadButton());
    EXPECT_EQ(f.engine().loads().size(), loads + 1);
    EXPECT_EQ(f.engine().loads().back().content, entry);
    EXPECT_FALSE(f.panel->webView().hidden());
    f.engine().setCurrentURL("https://shop.example/renew");
    driver::click(f.panel->reloadButton());
    EXPECT_EQ(f.engine().loads().back().kind, web::FakeWebEngine::Load::Kind::reload);
    f.engine().setCurrentURL(std::nullopt);
    driver::click(f.panel->reloadButton());
    EXPECT_EQ(f.engine().loads().back().content, entry);
}

TEST(RenewalBrowserPanel, PopUpsAreChildPanelsThatCloseWithTheirParent) {
    RenewalFixture f;
    f.panel->open(entry, website);
    EXPECT_EQ(f.engine().popup({NavigationType::linkActivated, "https://h/x", false, true}), nullptr)
        << "an action with a target frame";
    // The view handed back to the engine must be the child's own, as the engine loads the pop-up's
    // page into it.
    auto view = f.engine().popup({NavigationType::linkActivated, "https://h/a", true, true});
    ASSERT_TRUE(view);
    ASSERT_EQ(f.panel->children().size(), 1u);
    auto child = f.panel->children()[0];
    EXPECT_EQ(view.get(), &child->webView());
    // The child is made as a view related to its parent's and with the same data store, which is
    // how a pop-up shares the parent's session.
    EXPECT_EQ(f.engines->relatedViews.back(), &f.panel->webView());
    EXPECT_EQ(f.engines->configurations.back().dataStore, f.panel->webView().configuration().dataStore);
    EXPECT_TRUE(child->window().isVisible());
    EXPECT_EQ(child->entryURL(), std::nullopt);
    EXPECT_EQ(child->websiteURL(), website);
    // The JSON rule never applies in a child.
    EXPECT_EQ(f.engine(*child).respond({true, "https://shop.example/appApi/redirect", "application/json"}), true);

    // The same address asked for again gives a second child, so pop-ups are not merged by address.
    // The grandchild belongs to the panel whose page asked for it, which is why the main panel
    // still counts two.
    auto second = f.engine().popup({NavigationType::linkActivated, "https://h/a", true, true});
    auto grandchild = f.engine(*child).popup({NavigationType::other, "https://h/b", true, true});
    ASSERT_TRUE(grandchild);
    ASSERT_EQ(f.panel->children().size(), 2u);
    auto secondChild = f.panel->children()[1];

    // Closing one child (its page asked) removes only it and calls nothing on the owner.
    f.engine(*secondChild).requestClose();
    EXPECT_EQ(f.panel->children().size(), 1u);
    EXPECT_EQ(f.panel->children()[0], child);
    EXPECT_EQ(f.closes, 0);

    // Closing the main window closes every pop-up first, then tells the owner once.
    auto grand = child->children().at(0);
    ASSERT_TRUE(driver::closeBox(f.panel->window()));
    EXPECT_FALSE(child->window().isVisible());
    EXPECT_FALSE(grand->window().isVisible());
    EXPECT_TRUE(f.panel->children().empty());
    EXPECT_EQ(f.closes, 1);
    EXPECT_EQ(f.panel->entryURL(), entry) << "the addresses stay for a later open";
}

TEST(RenewalBrowserPanel, CloseAndClearForgetsEverythingAndTellsTheOwnerOnce) {
    RenewalFixture f;
    f.panel->open(entry, website);
    f.engine().popup({NavigationType::linkActivated, "https://h/a", true, true});
    auto child = f.panel->children().at(0);
    f.engine(*child).popup({NavigationType::linkActivated, "https://h/b", true, true});
    // The weak pointer watches the child's lifetime. The test gives up its own reference before
    // closing, or that reference would keep the child alive and the expiry check would fail.
    std::weak_ptr<RenewalBrowserPanel> weakChild = child;
    child.reset();
    f.panel->closeAndClear();
    EXPECT_EQ(f.closes, 1);
    EXPECT_TRUE(weakChild.expired()) << "children are released";
    // Unlike the close box, which keeps both addresses for a later open, this call forgets them.
    EXPECT_EQ(f.panel->entryURL(), std::nullopt);
    EXPECT_EQ(f.panel->websiteURL(), std::nullopt);
    EXPECT_FALSE(f.panel->window().isVisible());
    // Detached: the engine's later calls reach nobody.
    EXPECT_EQ(f.engine().navigate({NavigationType::linkActivated, "http://h/", false, true}), true);
}

TEST(RenewalBrowserPanel, LayoutFollowsItsConstraintTable) {
    RenewalFixture f;
    f.panel->open(entry, website);
    // The violated constraints are compared with an empty list instead of being counted, so a
    // failure prints which ones broke. The notice changes what is shown, hence the second check.
    EXPECT_EQ(ui::violatedConstraints(f.panel->constraints()), std::vector<std::string>{});
    f.panel->openForSubaccount(website);
    EXPECT_EQ(ui::violatedConstraints(f.panel->constraints()), std::vector<std::string>{});
    EXPECT_EQ(f.panel->window().minSize(), (ui::Size{640, 480}));
}

}  // namespace
}  // namespace velora

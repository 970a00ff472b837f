/*
 * Exercises the web layer without a browser: the one-shot Decision, the error and address mapping,
 * and WebView driven by a fake engine. The fixture puts a fake factory in the shared slot before a
 * test makes its view, so the view gets a fake engine. The test then acts as the engine, starting
 * navigations, failures, pop-ups and closes, while Recording acts as the delegate and logs what
 * reaches it. Checks compare the engine's recorded answers with that log, so both ends of the path
 * are covered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/web/FakeWebEngine.h"
#include "platform/web/WebErrors.h"
#include "platform/web/WebView.h"

namespace velora::web {
namespace {

// Each block ends its Decision's life before the final check, because destruction is part of what
// is tested. The first answers true and ignores the later cancel, the second is dropped unanswered
// and gives false, and the third answers once although two objects existed, since a moved-from
// Decision stays silent. That makes true, false, true.
TEST(Decision, IsAnsweredExactlyOnceAndCancelsWhenDropped) {
    std::vector<bool> answers;
    {
        Decision decision([&](bool allow) { answers.push_back(allow); });
        decision.allow();
        decision.cancel();
        EXPECT_TRUE(decision.isAnswered());
    }
    {
        Decision dropped([&](bool allow) { answers.push_back(allow); });
    }
    {
        Decision first([&](bool allow) { answers.push_back(allow); });
        Decision moved = std::move(first);
        moved.allow();
    }
    EXPECT_EQ(answers, (std::vector<bool>{true, false, true}));
}

// Domain and code must match as a pair: 302 becomes -999 under WebKitNetworkError but stays 302
// under WebKitPluginError, and WebKitPolicyError maps 102 but not 101. The domain is kept in each
// case.
TEST(WebErrors, OnlyOurCancellationsBecomeMinus999) {
    struct Case {
        const char* domain;
        long code;
        long mapped;
    } cases[] = {
        {"WebKitNetworkError", 302, -999}, {"WebKitPolicyError", 102, -999}, {"WebKitPolicyError", 101, 101},
        {"WebKitNetworkError", 399, 399},  {"g-tls-error-quark", 3, 3},      {"WebKitPluginError", 302, 302},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mapEngineError(c.domain, c.code), (WebError{c.domain, c.mapped})) << c.domain << " " << c.code;
    }
}

// A port is dropped only when it is the default of its own scheme, so 443 goes from https but
// stays on http. Scheme and host are lowercased, an empty path becomes a slash, and the case of
// path, query and fragment is kept.
TEST(WebErrors, AddressesAreCanonicalisedAsTheEngineWritesThem) {
    struct Case {
        const char* given;
        const char* canonical;
    } cases[] = {
        {"https://Example.COM:443", "https://example.com/"},
        {"http://H.example:80/", "http://h.example/"},
        {"https://h:8443", "https://h:8443/"},
        {"HTTPS://h/Path?Q=A#F", "https://h/Path?Q=A#F"},
        {"http://h:443/", "http://h:443/"},
        {"about:blank", "about:blank"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalAddress(c.given), c.canonical) << c.given;
}

// Serves as both delegates with one log, so the order of calls across them can be checked. For
// actions, `keep` wins over `allow`; responses are refused whatever the flags say.
struct Recording : NavigationDelegate, UIDelegate {
    std::vector<std::string> log;
    bool allow = true;
    bool keep = false;
    std::optional<Decision> kept;
    std::shared_ptr<WebView> popup;
    std::function<void()> onFailure;

    void decideAction(WebView&, const NavigationAction& action, Decision decision) override {
        log.push_back("action " + action.url.value_or("-"));
        if (keep) {
            // Moving the decision out leaves it open after this call returns; left in the
            // parameter, it would be cancelled on destruction.
            kept.emplace(std::move(decision));
        } else if (allow) {
            decision.allow();
        } else {
            decision.cancel();
        }
    }
    void decideResponse(WebView&, const NavigationResponse& response, Decision decision) override {
        log.push_back("response " + response.mimeType.value_or("-"));
        decision.cancel();
    }
    void didStartProvisional(WebView&) override { log.push_back("start"); }
    void didFinish(WebView&) override { log.push_back("finish"); }
    void didFailProvisional(WebView&, const WebError& error) override {
        log.push_back("failProvisional " + std::to_string(error.code));
        if (onFailure) onFailure();
    }
    void didFail(WebView&, const WebError& error) override { log.push_back("fail " + std::to_string(error.code)); }
    void contentProcessTerminated(WebView&) override { log.push_back("terminated"); }
    std::shared_ptr<WebView> createWebView(WebView& opener, const Configuration& configuration,
                                           const NavigationAction&) override {
        log.push_back("create");
        popup = WebView::make(configuration, &opener);
        return popup;
    }
    void webViewDidClose(WebView&) override { log.push_back("close"); }
};

struct WebViewTest : ::testing::Test {
    std::shared_ptr<FakeWebEngineFactory> factory = std::make_shared<FakeWebEngineFactory>();
    // Declared after `factory` because members are initialised in order and this initialiser
    // installs it. The old factory is held here so the destructor can put it back for later tests.
    std::shared_ptr<WebEngineFactory> previous = WebEngineFactory::replaceShared(factory);
    ~WebViewTest() override { WebEngineFactory::replaceShared(previous); }
};

TEST_F(WebViewTest, DecisionsReachTheDelegateAndAreAllowedWithoutOne) {
    auto view = WebView::make({});
    FakeWebEngine& engine = *factory->engineOf(*view);
    EXPECT_EQ(engine.navigate({NavigationType::linkActivated, "https://a.example/"}), true) << "no delegate";

    auto delegate = std::make_shared<Recording>();
    view->setNavigationDelegate(delegate);
    view->loadHTML("<p>hi</p>", "https://Example.COM:443");
    EXPECT_EQ(engine.navigateOwnLoad(), true);
    delegate->allow = false;
    EXPECT_EQ(engine.navigate({NavigationType::linkActivated, "https://b.example"}), false);
    EXPECT_EQ(engine.respond({true, "https://b.example/", "application/json"}), false);
    delegate->keep = true;
    EXPECT_EQ(engine.navigate({NavigationType::other, "https://c.example/"}), std::nullopt);
    delegate->kept->allow();
    // In order: the link with no delegate, the page's own load, the refused link, the refused
    // response, and the kept action, which adds its true only once it is allowed above.
    EXPECT_EQ(engine.answers(), (std::vector<bool>{true, true, false, false, true}));
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"action https://example.com/", "action https://b.example/",
                                                       "response application/json", "action https://c.example/"}));
    EXPECT_EQ(engine.loads().front().base, "https://Example.COM:443") << "the base goes to the engine as given";
}

TEST_F(WebViewTest, FailuresArriveMappedAndTheViewSurvivesItsOwnRelease) {
    auto view = WebView::make({});
    FakeWebEngine* engine = factory->engineOf(*view);
    auto delegate = std::make_shared<Recording>();
    view->setNavigationDelegate(delegate);
    std::weak_ptr<WebView> weak = view;
    // Drops the last outside reference from inside the delegate call. The view owns the engine, so
    // `engine` must not be used once fail() has returned.
    delegate->onFailure = [&] { view.reset(); };
    engine->start();
    engine->fail("WebKitPolicyError", 102, true);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"start", "failProvisional -999"}));
}

TEST_F(WebViewTest, PopupsAreMadeRelatedByTheUIDelegateOrRefused) {
    auto view = WebView::make({.javaScriptEnabled = false});
    FakeWebEngine* engine = factory->engineOf(*view);
    EXPECT_EQ(engine->popup({NavigationType::linkActivated, "https://p.example/", true}), nullptr) << "no UI delegate";
    auto delegate = std::make_shared<Recording>();
    view->setUIDelegate(delegate);
    auto popup = engine->popup({NavigationType::linkActivated, "https://p.example/", true});
    ASSERT_NE(popup, nullptr);
    // Two views were made but one entry is expected: the first had no opener, the pop-up names the
    // first.
    EXPECT_EQ(factory->relatedViews, std::vector<const WebView*>{view.get()});
    EXPECT_EQ(popup->configuration().dataStore, view->configuration().dataStore) << "same data store";
    EXPECT_FALSE(popup->configuration().javaScriptEnabled);
    engine->requestClose();
    engine->terminate();
    // Recording is set only as the UI delegate here, so the terminated process leaves no entry.
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"create", "close"}));
}

// With no factory the view has a null engine, and its calls must cope with that.
TEST(WebViewWithoutEngine, LoadsNothingAndAnswersEmpty) {
    auto previous = WebEngineFactory::replaceShared(nullptr);
    auto view = WebView::make({});
    view->load("https://example.com/");
    EXPECT_EQ(view->engine(), nullptr);
    EXPECT_FALSE(view->canGoBack());
    EXPECT_EQ(view->currentURL(), std::nullopt);
    WebEngineFactory::replaceShared(previous);
}

}  // namespace
}  // namespace velora::web

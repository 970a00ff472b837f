/*
 * Plays the web engine's part against AnnouncementHTMLView and checks what page the view loads,
 * which navigations it lets through and when it asks for the plain-text fallback. A fixture builds
 * the view inside a notice environment; the test then reports navigations, failures or a
 * terminated engine and reads the view's answers, the links it handed over and the fallback count.
 * The view remembers whether its initial load is still pending, so the order of steps within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/notices/AnnouncementHTML.h"
#include "VeloraClient/notices/AnnouncementHTMLView.h"
#include "VeloraClient/notices/tests/NoticeTestSupport.h"

namespace velora {
namespace {

using web::NavigationAction;
using web::NavigationType;

// The view is declared last and so released first, while the list and the counter its callbacks
// write to, and the environment it runs in, still exist.
struct ViewFixture {
    testing::NoticeEnvironment environment;
    std::vector<std::string> opened;
    int fallbacks = 0;
    std::shared_ptr<AnnouncementHTMLView> view;

    // Both callbacks capture this, so the fixture has to stay where it was built for as long as
    // the view may call back.
    explicit ViewFixture(std::optional<std::string> base, std::string body = "<p>x</p>") {
        view = AnnouncementHTMLView::make(
            body, std::move(base), [this](const std::string& url) { opened.push_back(url); }, [this] { ++fallbacks; });
    }
    web::FakeWebEngine& engine() { return *environment.engines().engineOf(view->view()); }
};

TEST(AnnouncementHTMLView, LoadsTheScriptlessPageAgainstTheNormalisedBase) {
    struct Case {
        std::optional<std::string> given, stored;
    } cases[] = {
        {"https://h", "https://h/"},
        {"https://h/", "https://h/"},
        {"https://Example.COM:443", "https://Example.COM:443/"},
        {std::nullopt, std::nullopt},
        {"https://h/a b", std::nullopt},
    };
    for (const auto& c : cases) {
        ViewFixture f(c.given, "<b>hi</b>");
        EXPECT_EQ(f.view->baseURL(), c.stored) << c.given.value_or("none");
        ASSERT_EQ(f.engine().loads().size(), 1u);
        // Comparing the whole Load ties three things together: an HTML load, the body as wrapped
        // by document(), and the same base that baseURL() reports.
        EXPECT_EQ(f.engine().loads()[0], (web::FakeWebEngine::Load{.kind = web::FakeWebEngine::Load::Kind::html,
                                                                   .content = AnnouncementHTML::document("<b>hi</b>"),
                                                                   .base = c.stored}));
        const auto& configuration = f.environment.engines().configurations.back();
        EXPECT_FALSE(configuration.javaScriptEnabled);
        EXPECT_FALSE(configuration.javaScriptCanOpenWindowsAutomatically);
        // The own load, as the engine reports it, is the one navigation allowed.
        EXPECT_EQ(f.engine().navigateOwnLoad(), std::optional<bool>(true)) << c.given.value_or("none");
        EXPECT_FALSE(f.view->initialNavigationPending());
    }
    // Two announcements never share a website data store.
    ViewFixture f("https://h");
    // This view joins the fixture's environment, so both configurations land in one list. It is
    // sent no navigation, so a null link handler is enough here.
    const auto second = AnnouncementHTMLView::make("<p>y</p>", "https://h", nullptr, [] {});
    const auto& configurations = f.environment.engines().configurations;
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_NE(configurations[0].dataStore, configurations[1].dataStore);
}

TEST(AnnouncementHTMLView, OnlyThePagesOwnLoadHappensAndLinksLeaveForTheBrowser) {
    ViewFixture f("https://h");
    const auto other = [](std::string url) { return NavigationAction{.type = NavigationType::other, .url = url}; };
    const auto link = [](std::string url, bool newWindow = false) {
        return NavigationAction{.type = NavigationType::linkActivated, .url = url, .newWindow = newWindow};
    };
    struct Step {
        NavigationAction action;
        bool allowed;
        bool pendingAfter;
    } steps[] = {
        {other("https://elsewhere.example/"), false, true},
        {link("https://x.example/y"), false, true},
        {other("https://h/"), true, false},
        {other("https://h/"), false, false},
        {link("https://h/rel"), false, false},
        {link("mailto:a@b"), false, false},
        {link("https://u:p@h/"), false, false},
        {link("http://news.example/a", true), false, false},
        {{.type = NavigationType::reload, .url = "https://h/"}, false, false},
    };
    for (const auto& step : steps) {
        // The result is an optional, so a navigation left without an answer fails here just as a
        // wrong decision does.
        EXPECT_EQ(f.engine().navigate(step.action), std::optional<bool>(step.allowed)) << *step.action.url;
        EXPECT_EQ(f.view->initialNavigationPending(), step.pendingAfter) << *step.action.url;
    }
    // Three of the five links get out, in the order clicked, one of them on the base's own host
    // and one meant for a new window. The mailto link and the one carrying a user and password are
    // refused without being opened.
    EXPECT_EQ(f.opened, (std::vector<std::string>{"https://x.example/y", "https://h/rel", "http://news.example/a"}));
}

TEST(AnnouncementHTMLView, TheOwnLoadIsRecognisedAsTheEngineWritesTheBase) {
    struct Case {
        std::optional<std::string> base;
        std::string reported;
        bool allowed;
    } cases[] = {
        {"https://Example.COM:443", "https://example.com/", true},
        {"http://H.example:80/", "http://h.example/", true},
        {"https://h:8443", "https://h:8443/", true},
        {"https://h", "https://h:8443/", false},
        {"https://h", "https://g/", false},
        {std::nullopt, "about:blank", true},
        {"https://h", "about:blank", true},
        {std::nullopt, "https://h/", false},
    };
    for (const auto& c : cases) {
        // Each case needs its own view, because an allowed initial load cannot be allowed a second
        // time.
        ViewFixture f(c.base);
        EXPECT_EQ(f.engine().navigate({.type = NavigationType::other, .url = c.reported}),
                  std::optional<bool>(c.allowed))
            << c.base.value_or("none") << " / " << c.reported;
    }
}

// The count goes 0 after two cancellations, 2 after two real failures and 3 after the engine
// terminates. The view doesn't stop after its first report, so whoever receives the callback must
// cope with repeats.
TEST(AnnouncementHTMLView, RealFailuresFallBackEachTimeCancellationsDoNot) {
    ViewFixture f("https://h");
    f.engine().fail("WebKitNetworkError", web::cancelledCode, true);
    f.engine().fail("WebKitNetworkError", web::cancelledCode, false);
    EXPECT_EQ(f.fallbacks, 0);
    f.engine().fail("WebKitNetworkError", 1, true);
    f.engine().fail("WebKitNetworkError", 1, false);
    EXPECT_EQ(f.fallbacks, 2);
    f.engine().terminate();
    EXPECT_EQ(f.fallbacks, 3);
}

}  // namespace
}  // namespace velora

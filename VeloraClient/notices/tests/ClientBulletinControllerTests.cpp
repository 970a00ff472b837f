/*
 * Follows a client update check from the request to the notice and on to the browser. The fixture
 * stands in for the download with a coroutine that returns a chosen offer or throws, and the work
 * proceeds only when the test runs the environment's executor. The controller turns an applicable
 * offer into a BulletinPanel and refuses further checks while one is in flight or a panel is open.
 * Closing the panel is handled on the executor as well, so it too must run before the controller
 * is ready again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeloraClient/notices/ClientBulletinController.h"
#include "VeloraClient/notices/tests/NoticeTestSupport.h"
#include "VeloraClient/notices/tests/RecordedEvents.h"

namespace velora {
namespace {

namespace drive = ui::testing;

// The defaults describe an offer that applies in the test environment, so a case changes just the
// one property that should rule it out.
ClientBulletin::Update offer(std::string version, std::string minimum = "12.0",
                             std::map<std::string, std::string> downloads = {{"x86_64", "https://dl.example/x.dmg"}}) {
    return {.version = std::move(version),
            .minimumMacOS = std::move(minimum),
            .downloads = std::move(downloads),
            .notes = {.zh = "修复了问题。", .en = "Fixed things."}};
}

struct ControllerFixture {
    testing::NoticeEnvironment environment;
    testing::RecordedEvents events;
    std::optional<ClientBulletin::Update> offered;
    bool failing = false;
    std::vector<std::string> calls;
    std::shared_ptr<ClientBulletinController> controller;

    explicit ControllerFixture(std::optional<std::string> bundleVersion = "1.9.5") {
        // Set before the controller is made, so the version is in place whenever the controller
        // reads it.
        environment.useBundleVersion(bundleVersion);
        controller = ClientBulletinController::make(ClientBulletinFetcher(events.recorder()),
                                                    [this](std::string url) -> Task<ClientBulletin> {
                                                        // Recorded before the possible throw, so failed
                                                        // attempts are counted as well.
                                                        calls.push_back(url);
                                                        if (failing) throw std::runtime_error("unreachable");
                                                        co_return ClientBulletin{.schemaVersion = 1, .update = offered};
                                                    });
    }
    // check() merely starts the work; the panel and the final checking() state can be relied on
    // only once the executor is idle.
    void checkAndSettle() {
        controller->check("https://mv.example/info.json");
        environment.executor().runUntilIdle();
    }
};

TEST(ClientBulletinController, ANewerBuildShowsTheNoticeWhoseButtonOpensTheInstaller) {
    ControllerFixture f;
    f.offered = offer("2.0.0");
    f.controller->check("https://mv.example/info.json");
    // Asked while the first check is still in flight, this one is dropped: calls ends up holding a
    // single address.
    f.controller->check("https://mv.example/info.json");
    EXPECT_TRUE(f.controller->checking());
    f.environment.executor().runUntilIdle();
    EXPECT_EQ(f.calls, std::vector<std::string>{"https://mv.example/info.json"});
    EXPECT_FALSE(f.controller->checking());
    // A borrowed pointer that is good only until the controller lets the panel go, which happens
    // when the executor runs after the close. It is not used past that point.
    BulletinPanel* panel = f.controller->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->window().isVisible());
    EXPECT_EQ(panel->window().title(), "客户端更新");
    EXPECT_EQ(panel->textView().text(),
              "发现新版本：2.0.0\n当前版本：1.9.5\n\n修复了问题。\n\n"
              "点击后打开默认浏览器下载安装包。下载完成后，请退出客户端并替换旧版本。");
    EXPECT_EQ(panel->primaryButton().title(), "前往下载");
    ASSERT_NE(panel->secondaryButton(), nullptr);
    EXPECT_EQ(panel->secondaryButton()->title(), "稍后再说");
    EXPECT_EQ(panel->htmlView(), nullptr);

    // Open: a check does nothing.
    f.checkAndSettle();
    EXPECT_EQ(f.calls.size(), 1u);

    // Return acts as the primary button. The address is expected in the workspace before the
    // executor runs again, so opening it does not wait for the close to be handled.
    drive::pressKey(panel->window(), ui::Key::returnKey);
    EXPECT_EQ(f.environment.workspace().openedURLs, std::vector<std::string>{"https://dl.example/x.dmg"});
    // Until the close has been handled, a new check is still refused.
    f.controller->check(std::nullopt);
    EXPECT_FALSE(f.controller->checking());
    f.environment.executor().runUntilIdle();
    EXPECT_EQ(f.controller->panel(), nullptr);
    f.checkAndSettle();
    // The count moves from 1 to 2, showing that a handled close makes the controller accept checks
    // again.
    EXPECT_EQ(f.calls.size(), 2u);
}

// Both ways of declining must still release the panel, or every later check would be refused.
TEST(ClientBulletinController, LaterOrTheCloseBoxOpenNothing) {
    for (const bool closeBox : {false, true}) {
        ControllerFixture f;
        f.offered = offer("2.0.0");
        f.checkAndSettle();
        ASSERT_NE(f.controller->panel(), nullptr);
        if (closeBox) {
            drive::closeBox(f.controller->panel()->window());
        } else {
            drive::click(*f.controller->panel()->secondaryButton());
        }
        f.environment.executor().runUntilIdle();
        EXPECT_TRUE(f.environment.workspace().openedURLs.empty());
        EXPECT_EQ(f.controller->panel(), nullptr);
    }
}

// Versions compare by number with missing parts as zero, so an offer of "1.2" is not newer than a
// running "1.2.0". The failing case carries an offer that would otherwise apply, so the failure
// alone explains the missing notice. A running version that cannot be read as numbers gets no
// offer, unlike a build with no version at all, which takes any.
TEST(ClientBulletinController, OffersThatDoNotApplyShowNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<ClientBulletin::Update> offered;
        bool failing;
    } cases[] = {
        {"equal version", "1.2.0", offer("1.2"), false},
        {"needs a later system", "1.0", offer("2.0", "14.0"), false},
        {"no installer for this processor", "1.0", offer("2.0", "12.0", {{"arm64", "https://dl.example/a.dmg"}}),
         false},
        {"no update", "1.0", std::nullopt, false},
        {"both addresses fail", "1.0", offer("2.0"), true},
        {"a running version that is no number", "1.2-beta", offer("2.0"), false},
    };
    for (const auto& c : cases) {
        ControllerFixture f(c.bundle);
        f.offered = c.offered;
        f.failing = c.failing;
        f.checkAndSettle();
        EXPECT_EQ(f.controller->panel(), nullptr) << c.name;
        EXPECT_FALSE(f.controller->checking()) << c.name;
        // Windows may remain registered with the shared application, so it is enough that none of
        // them is visible.
        EXPECT_TRUE(ui::Application::shared().windows().empty() || !ui::Application::shared().hasVisibleWindows())
            << c.name;
    }
}

TEST(ClientBulletinController, ABuildWithoutAVersionTakesAnyOfferAndSaysDevelopmentMode) {
    // With nullopt there is nothing to compare against, so even "0.0.1" is shown, and the current
    // version line carries the development wording in place of a number.
    ControllerFixture f(std::nullopt);
    f.offered = offer("0.0.1");
    f.checkAndSettle();
    ASSERT_NE(f.controller->panel(), nullptr);
    EXPECT_TRUE(f.controller->panel()->textView().text().starts_with("发现新版本：0.0.1\n当前版本：开发模式\n\n"));
}

TEST(ClientBulletinController, AnEnglishRunShowsTheEnglishNote) {
    // The threadsafe style runs the statement in a freshly started process, so LANGUAGE is set
    // before any notice text is chosen there, and neither the variable nor the exit touches the
    // other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("LANGUAGE", "en_US", 1);
            // The fixture's folder goes before the exit, which runs no destructor of this scope.
            const std::string text = [] {
                ControllerFixture f;
                f.offered = offer("2.0.0");
                f.checkAndSettle();
                // Without a panel the text is empty, the prefix does not match and the child exits
                // with 1, so a missing notice fails the test instead of dereferencing null.
                return f.controller->panel() ? f.controller->panel()->textView().text() : std::string();
            }();
            std::exit(text.starts_with("New version: 2.0.0\nCurrent version: 1.9.5\n\nFixed things.\n\n") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velora

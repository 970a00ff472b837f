/*
 * Drives WebsiteAnnouncementController through a headless application and checks which window is
 * open, which announcement waits and what the store counts as read. PresenterFixture joins the
 * controller to a store on temporary files; a test feeds it with receive(), then answers the
 * window with acknowledge() or closeBox(), which also run the executor so that the close is
 * handled. One window is open at a time, with one announcement waiting at most. Acknowledging
 * marks a dated announcement read for its source, and the close box does not.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/notices/WebsiteAnnouncementController.h"
#include "VeloraClient/notices/tests/AnnouncementFixtures.h"
#include "VeloraClient/notices/tests/NoticeTestSupport.h"
#include "VeloraClient/notices/tests/RecordedEvents.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/Sha256.h"
#include "platform/defaults/UserDefaults.h"

namespace velora {
namespace {

namespace drive = ui::testing;
using testing::announcement;

const std::string origin = "https://login.example";
const std::string source = "https://config.example/s.json";
// The dates rise from t1 to t3, and the read and unread expectations depend on that order.
const std::string t1 = "2024-05-01 08:00:00";
const std::string t2 = "2024-05-01 09:00:00";
const std::string t3 = "2024-05-02 09:00:00";

struct PresenterFixture {
    // The first member, so it is built first and destroyed last: the shared web engines and
    // workspace are replaced before the controller is made and put back after the fixture has
    // released it.
    testing::NoticeEnvironment environment;
    testing::TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    testing::RecordedEvents events;
    WebsiteAnnouncementStore store{{.url = root.path() / "Tesmora" / "website-announcement.json",
                                    .defaults = &defaults,
                                    .record = events.recorder()}};
    // The controller's callback reads this member when it is called, so a test can change the
    // source in force later. The callback holds the fixture's address, so the fixture must not be
    // copied or moved.
    std::string currentSource = source;
    std::shared_ptr<WebsiteAnnouncementController> presenter =
        WebsiteAnnouncementController::make(store, [this] { return currentSource; });

    void receive(std::optional<std::string> date, std::string content, std::string from = source) {
        presenter->receive(announcement(std::move(date), std::move(content)), origin, std::move(from));
    }
    std::vector<std::string> visibleTitles() const {
        std::vector<std::string> titles;
        for (const auto& window : ui::Application::shared().windows()) {
            if (window->isVisible()) titles.push_back(window->title());
        }
        return titles;
    }
    std::string shownText() const { return presenter->panel() ? presenter->panel()->textView().text() : ""; }
    void acknowledge() {
        drive::pressKey(presenter->panel()->window(), ui::Key::returnKey);
        environment.executor().runUntilIdle();
    }
    // Needs an open panel, as acknowledge() does, since both dereference it. The click only starts
    // the close; a waiting announcement appears once the executor has run.
    void closeBox() {
        drive::closeBox(presenter->panel()->window());
        environment.executor().runUntilIdle();
    }
    bool unread(const std::string& date) const {
        return store.isUnread(WebsiteAnnouncementStore::Saved(announcement(date), origin + "/", source));
    }
};

TEST(WebsiteAnnouncementController, OneWindowAtATimeWithOneWaiting) {
    PresenterFixture f;
    f.receive(t1, "<p>A</p>");
    EXPECT_EQ(f.visibleTitles(), std::vector<std::string>{"网站公告 · " + t1});
    EXPECT_EQ(f.shownText(), "A\n");
    // The same announcement again neither opens a second window nor waits.
    f.receive(t1, "<p>A again</p>");
    EXPECT_EQ(f.visibleTitles().size(), 1u);
    EXPECT_FALSE(f.presenter->pending());
    f.receive(t2, "<p>B</p>");
    // There is one waiting place and the later arrival takes it, so B is never shown.
    f.receive(t3, "<p>C</p>");
    ASSERT_TRUE(f.presenter->pending());
    EXPECT_EQ(f.presenter->pending()->announcement().content(), "<p>C</p>");
    f.acknowledge();
    EXPECT_EQ(f.visibleTitles(), std::vector<std::string>{"网站公告 · " + t3});
    EXPECT_EQ(f.shownText(), "C\n");
    EXPECT_FALSE(f.presenter->pending());
    EXPECT_FALSE(f.unread(t1));
    f.acknowledge();
    EXPECT_TRUE(f.visibleTitles().empty());
    EXPECT_FALSE(f.unread(t3));
}

TEST(WebsiteAnnouncementController, AWaitingAnnouncementThatIsNoLongerUnreadIsDropped) {
    PresenterFixture f;
    f.receive(t2, "<p>A</p>");
    // An older one of another source waits; acknowledging A does not touch its source.
    f.receive(t1, "<p>B</p>", "https://other.example/s.json");
    f.acknowledge();
    EXPECT_EQ(f.shownText(), "B\n");
    f.acknowledge();

    // A waits behind A2 of the same source; acknowledging A2 makes it read, so it is dropped.
    PresenterFixture g;
    g.receive(t2, "<p>A2</p>");
    g.receive(t3, "<p>T</p>", "https://other.example/s.json");
    // Takes T's place although its date is earlier: the order of arrival decides which one waits,
    // and whether it is still unread is checked when the open window closes.
    g.receive(t1, "<p>Older</p>");
    ASSERT_TRUE(g.presenter->pending());
    EXPECT_EQ(g.presenter->pending()->announcement().content(), "<p>Older</p>");
    g.acknowledge();
    EXPECT_TRUE(g.visibleTitles().empty());
    EXPECT_FALSE(g.presenter->pending());
}

TEST(WebsiteAnnouncementController, TheCloseBoxLeavesTheAnnouncementUnreadAndShowsTheWaitingOne) {
    PresenterFixture f;
    f.receive(t1, "<p>A</p>");
    f.receive(t2, "<p>B</p>");
    f.closeBox();
    EXPECT_EQ(f.shownText(), "B\n");
    EXPECT_TRUE(f.unread(t1));
    f.closeBox();
    EXPECT_TRUE(f.visibleTitles().empty());
    EXPECT_TRUE(f.unread(t2));
}

TEST(WebsiteAnnouncementController, AnAnnouncementReceivedBeforeTheCloseIsHandledStillWaits) {
    PresenterFixture f;
    f.receive(t1, "<p>A</p>");
    // Calls the driver directly because f.closeBox() would run the executor and finish the close
    // before B arrives.
    drive::closeBox(f.presenter->panel()->window());
    f.receive(t2, "<p>B</p>");
    EXPECT_TRUE(f.presenter->pending());
    f.environment.executor().runUntilIdle();
    EXPECT_EQ(f.visibleTitles(), std::vector<std::string>{"网站公告 · " + t2});
}

TEST(WebsiteAnnouncementController, UndatedAndAcknowledgedOnesShowOnlyOnRequestForTheSourceInForce) {
    PresenterFixture f;
    f.receive(std::nullopt, "<p>Undated</p>");
    EXPECT_TRUE(f.store.current().get());
    EXPECT_TRUE(f.visibleTitles().empty());
    // An undated announcement is stored without opening a window, so this request is what brings
    // it up.
    f.presenter->showLatest();
    EXPECT_EQ(f.visibleTitles(), std::vector<std::string>{"网站公告"});
    f.acknowledge();

    // The read mark is kept per source, under a key that ends in the lowercase hex SHA-256 of the
    // source address.
    const std::string key = "websiteAnnouncementReadDate.v1." + crypto::hexEncodeLower(crypto::sha256(toBytes(source)));
    EXPECT_FALSE(f.defaults.real(key)) << "an undated announcement marks nothing read";
    f.receive(t2, "<p>Dated</p>");
    f.acknowledge();
    const auto stored = f.defaults.real(key);
    ASSERT_TRUE(stored);
    f.presenter->showLatest();
    EXPECT_EQ(f.shownText(), "Dated\n");
    f.acknowledge();
    EXPECT_FALSE(f.unread(t2));
    EXPECT_EQ(f.defaults.real(key), stored);

    // The stored announcement came from the former source, so nothing is shown for the new one.
    f.currentSource = "https://elsewhere.example/s.json";
    f.presenter->showLatest();
    EXPECT_TRUE(f.visibleTitles().empty());
}

TEST(WebsiteAnnouncementController, ShowLatestBringsTheOpenWindowForwardAndKeepsTheWaitingOne) {
    PresenterFixture f;
    f.receive(t1, "<p>A</p>");
    f.receive(t2, "<p>B</p>");
    BulletinPanel* open = f.presenter->panel();
    // Moves the window to the origin so that the inequality below can show that showLatest()
    // placed it anew.
    open->window().setFrame({{0, 0}, open->window().frame().size});
    f.presenter->showLatest();
    EXPECT_EQ(f.presenter->panel(), open);
    EXPECT_NE(open->window().frame().origin, (ui::Point{0, 0}));
    EXPECT_EQ(f.shownText(), "A\n");
    EXPECT_TRUE(f.presenter->pending());
}

// The date is not trimmed or parsed: the padded row has two spaces after the dot, the separator's
// and the date's own.
TEST(WebsiteAnnouncementController, TheTitleCarriesTheDateExactlyAsReceived) {
    struct Case {
        std::optional<std::string> date;
        std::string title;
    } cases[] = {
        {std::nullopt, "网站公告"},
        {"2024-05-01 08:30:00", "网站公告 · 2024-05-01 08:30:00"},
        {" 2024-05-01 08:30:00 ", "网站公告 ·  2024-05-01 08:30:00 "},
        {"yesterday", "网站公告 · yesterday"},
        {"", "网站公告 · "},
    };
    for (const auto& c : cases) {
        PresenterFixture f;
        f.receive(c.date, "<p>x</p>");
        f.presenter->showLatest();
        EXPECT_EQ(f.visibleTitles(), std::vector<std::string>{c.title}) << c.date.value_or("none");
    }
}

// Markdown is not interpreted: the asterisks and the tag stay in the text, and no HTML view is
// made. The text also lacks the final line break that the HTML paragraphs above end with.
TEST(WebsiteAnnouncementController, MarkdownOnlyAnnouncementsShowAsPlainText) {
    PresenterFixture f;
    f.presenter->receive(testing::announcementFrom({{"date", t1}, {"markdown", "**bold** <b>"}}), origin, source);
    ASSERT_NE(f.presenter->panel(), nullptr);
    EXPECT_EQ(f.shownText(), "**bold** <b>");
    EXPECT_EQ(f.presenter->panel()->htmlView(), nullptr);
}

}  // namespace
}  // namespace velora

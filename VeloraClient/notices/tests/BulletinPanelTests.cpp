/*
 * Checks BulletinPanel from its content to its completion callback: plain text alone, or a web
 * page laid over the same text, with one or two buttons below. The tests act through the window as
 * a user would, or through the fake engine as a failing page would, then inspect the view tree and
 * the recorded completions. A page failure only removes the page, while closing the window ends
 * the panel for good and reports once whether the primary button did it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/notices/AnnouncementHTML.h"
#include "VeloraClient/notices/BulletinPanel.h"
#include "VeloraClient/notices/tests/NoticeTestSupport.h"
#include "platform/ui/Application.h"

namespace velora {
namespace {

namespace drive = ui::testing;

// Completions are kept as a list rather than a single flag, so a second report shows up as an
// extra element.
struct PanelFixture {
    testing::NoticeEnvironment environment;
    std::vector<bool> completions;
    std::shared_ptr<BulletinPanel> panel;

    explicit PanelFixture(BulletinPanel::Content content) {
        panel =
            BulletinPanel::make(std::move(content), [this](bool acknowledged) { completions.push_back(acknowledged); });
    }
};

// The body holds a tag and an entity on purpose: if the panel parsed it, the text would no longer
// equal what was passed. Passing nullopt leaves out the secondary button.
BulletinPanel::Content plain(std::optional<std::string> secondary = "稍后再说") {
    return {.title = "客户端更新", .body = "<b>x</b>&amp;", .primary = "前往下载", .secondary = std::move(secondary)};
}

TEST(BulletinPanel, PlainTextIsShownAsPassedWithoutAPage) {
    PanelFixture f(plain());
    EXPECT_EQ(f.panel->textView().text(), "<b>x</b>&amp;");
    EXPECT_EQ(f.panel->htmlView(), nullptr);
    // No configuration was recorded, so a plain panel creates no web engine at all, not merely a
    // hidden one.
    EXPECT_TRUE(f.environment.engines().configurations.empty());
    EXPECT_EQ(f.panel->window().title(), "客户端更新");
    EXPECT_FALSE(f.panel->window().isVisible());
    EXPECT_FALSE(f.panel->textView().editable());
    EXPECT_EQ(f.panel->textView().font(), ui::Font::system(14));
    EXPECT_EQ(f.panel->textView().textContainerInset(), (ui::Size{12, 12}));
}

// The plain text is in place from the start beneath the page, so falling back needs nothing more
// than taking the page away.
TEST(BulletinPanel, HtmlLiesOverItsPlainTextWhichShowsWhenThePageGivesUp) {
    const std::string body = "<p>Hello</p><script>x</script><b>there</b>";
    PanelFixture f({.title = "网站公告", .body = body, .primary = "我知道了", .html = true, .baseURL = "https://h"});
    EXPECT_EQ(f.panel->textView().text(), AnnouncementHTML::plainText(body));
    ASSERT_NE(f.panel->htmlView(), nullptr);
    // Holding the shared view keeps the page alive after the panel lets go of it, so it can still
    // be examined below.
    const auto page = f.panel->htmlView()->sharedView();
    auto& engine = *f.environment.engines().engineOf(*page);
    ASSERT_EQ(engine.loads().size(), 1u);
    // Taken now because the page loses its superview in the fallback, and the container could not
    // be reached through it afterwards.
    const ui::View* container = page->superview();
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->subviews().size(), 2u);
    // The text comes first and the page second, which puts the page on top.
    EXPECT_EQ(container->subviews()[0].get(), &f.panel->scrollView());
    EXPECT_EQ(container->subviews()[1].get(), page.get());

    f.panel->show();
    engine.fail("WebKitNetworkError", 7, false);
    EXPECT_EQ(f.panel->htmlView(), nullptr);
    EXPECT_EQ(page->superview(), nullptr);
    EXPECT_EQ(container->subviews().size(), 1u);
    // A stop is recorded as another entry in loads(), so a count still at 1 means none was issued.
    EXPECT_EQ(engine.loads().size(), 1u) << "the fallback does not stop the load";
    EXPECT_TRUE(f.panel->window().isVisible());
    EXPECT_TRUE(f.panel->textView().selectable());
    EXPECT_FALSE(f.panel->textView().editable());
    // The engine may report again after the page is gone. That must neither disturb the panel nor
    // count as closing it.
    engine.fail("WebKitNetworkError", 7, false);
    EXPECT_TRUE(f.completions.empty());
}

// Return and the primary button report true; the secondary button and the close box report false.
// Each way must also hide the window, detach the page and stop its load.
TEST(BulletinPanel, ClosingStopsThePageAndReportsOnceWhetherThePrimaryButtonClosedIt) {
    struct Case {
        const char* name;
        std::function<void(BulletinPanel&)> close;
        bool acknowledged;
    } cases[] = {
        {"Return", [](BulletinPanel& p) { drive::pressKey(p.window(), ui::Key::returnKey); }, true},
        {"primary", [](BulletinPanel& p) { drive::click(p.primaryButton()); }, true},
        {"secondary", [](BulletinPanel& p) { drive::click(*p.secondaryButton()); }, false},
        {"close box", [](BulletinPanel& p) { drive::closeBox(p.window()); }, false},
    };
    for (const auto& c : cases) {
        PanelFixture f({.title = "t", .body = "<p>b</p>", .primary = "ok", .html = true, .secondary = "later"});
        const auto page = f.panel->htmlView()->sharedView();
        auto& engine = *f.environment.engines().engineOf(*page);
        f.panel->show();
        // Focus goes to the text view first, so the Return case shows that the key reaches the
        // primary button even when the text has the focus.
        f.panel->window().makeFirstResponder(&f.panel->textView());
        c.close(*f.panel);
        EXPECT_EQ(f.completions, std::vector<bool>{c.acknowledged}) << c.name;
        EXPECT_FALSE(f.panel->window().isVisible()) << c.name;
        EXPECT_EQ(f.panel->htmlView(), nullptr) << c.name;
        EXPECT_EQ(page->superview(), nullptr) << c.name;
        EXPECT_EQ(engine.loads().back().kind, web::FakeWebEngine::Load::Kind::stop) << c.name;
        // Closing again, showing again and clicking the primary button are all tried after the
        // first close, and the count must stay at 1.
        f.panel->window().close();
        f.panel->show();
        drive::click(f.panel->primaryButton());
        EXPECT_EQ(f.completions.size(), 1u) << c.name;
    }
}

// With margins of 20 on both sides, a content width of 560 leaves 520 for the body. The button row
// begins at y 16 and the body starts 16 beyond the row's end.
TEST(BulletinPanel, LayoutKeepsTheMarginsAndTheButtonsAtTheTrailingEdge) {
    for (const bool withSecondary : {false, true}) {
        PanelFixture f(plain(withSecondary ? std::optional<std::string>("稍后再说") : std::nullopt));
        ui::Window& window = f.panel->window();
        f.panel->show();
        EXPECT_EQ(window.contentSize(), (ui::Size{560, 370}));
        EXPECT_EQ(window.minSize(), (ui::Size{420, 280}));
        EXPECT_TRUE(window.style().resizable && window.style().closable && !window.style().miniaturizable);
        const auto& row = f.panel->buttonRow();
        ASSERT_EQ(row.subviews().size(), withSecondary ? 2u : 1u);
        // The primary button is the last subview with or without a secondary one, which keeps it
        // at the trailing edge.
        EXPECT_EQ(row.subviews().back().get(), &f.panel->primaryButton());
        // Return belongs to the primary button alone; the secondary has no key equivalent, so the
        // key cannot dismiss the notice by accident.
        EXPECT_EQ(f.panel->primaryButton().keyEquivalent(), "\r");
        if (withSecondary) {
            EXPECT_EQ(f.panel->secondaryButton()->keyEquivalent(), "");
        }
        const ui::Rect primary = f.panel->primaryButton().frameInWindow();
        const ui::Rect body = f.panel->scrollView().frameInWindow();
        EXPECT_DOUBLE_EQ(window.contentSize().width - primary.maxX(), 20);
        EXPECT_DOUBLE_EQ(body.minX(), 20);
        EXPECT_DOUBLE_EQ(body.size.width, 520);
        EXPECT_DOUBLE_EQ(row.frameInWindow().minY(), 16);
        EXPECT_DOUBLE_EQ(body.minY() - row.frameInWindow().maxY(), 16);
        EXPECT_TRUE(ui::violatedConstraints(f.panel->constraints()).empty());
        // At a width of 420 the body gets 420 - 2 * 20 = 380. The requested height of 240 is below
        // the minimum of 280 checked above, and the constraints must still hold.
        window.setContentSize({420, 240});
        window.layoutIfNeeded();
        EXPECT_DOUBLE_EQ(f.panel->scrollView().frameInWindow().size.width, 380);
        EXPECT_TRUE(ui::violatedConstraints(f.panel->constraints()).empty());
    }
}

TEST(BulletinPanel, ShowCentresMakesKeyAndActivatesEveryTime) {
    PanelFixture f(plain());
    // The application object is shared, so the test compares against the count at its start
    // instead of expecting an absolute number.
    const int activations = ui::Application::shared().activationCount();
    f.panel->show();
    EXPECT_TRUE(f.panel->window().isVisible());
    EXPECT_TRUE(f.panel->window().isKeyWindow());
    const ui::Rect centred = f.panel->window().frame();
    // Moved to the origin with its size unchanged, so the frame can equal the first one again only
    // if the second show() centres the window anew.
    f.panel->window().setFrame({{0, 0}, centred.size});
    f.panel->show();
    EXPECT_EQ(f.panel->window().frame(), centred);
    EXPECT_EQ(ui::Application::shared().activationCount(), activations + 2);
}

}  // namespace
}  // namespace velora

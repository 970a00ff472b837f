#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/RenewalBrowserPanel.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"
#include "platform/web/WebView.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

namespace gui = ui::testing;
using testing::HttpsReply;
using testing::RecordedRequest;

std::string leafPem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

HttpsReply html(std::string body) {
    return HttpsReply::withStatus(200, std::move(body)).withHeader("Content-Type", "text/html; charset=utf-8");
}

bool requested(const testing::HttpsTestServer& server, std::string_view prefix) {
    for (const RecordedRequest& request : server.requests()) {
        if (request.target.starts_with(prefix)) return true;
    }
    return false;
}

// A renewal panel whose engine trusts the loopback shop's certificate.
std::shared_ptr<RenewalBrowserPanel> shopPanel() {
    auto panel = RenewalBrowserPanel::make();
    if (panel->webView().engine())
        web::WebEngineFactory::shared()->trustCertificateForHost(
            leafPem(testing::TestCertificates::shared()->serverCertificate()), "127.0.0.1");
    return panel;
}

// Whether the shop's entry page was asked for and has finished loading.
bool entryLoaded(gui::GuiSession& session, const testing::HttpsTestServer& server, RenewalBrowserPanel& panel) {
    return session.runUntil([&] { return requested(server, "/appApi/redirect") && !panel.spinner().isAnimating(); },
                            std::chrono::seconds(30));
}

// Counts the engine's reports of failed loads. The panel's handler ends each emission, so this is
// an emission hook; the loop sees the count once the whole emission, the panel's handling included,
// is over.
class FailedLoads {
public:
    explicit FailedLoads(web::WebView& view) : page_(view.nativeWidget()) {
        signal_ = g_signal_lookup("load-failed", G_OBJECT_TYPE(page_));
        hook_ = g_signal_add_emission_hook(signal_, 0, &FailedLoads::seen, this, nullptr);
    }
    ~FailedLoads() { g_signal_remove_emission_hook(signal_, hook_); }
    FailedLoads(const FailedLoads&) = delete;
    FailedLoads& operator=(const FailedLoads&) = delete;
    int count() const { return count_; }

private:
    static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        auto* self = static_cast<FailedLoads*>(data);
        if (g_value_get_object(&values[0]) == self->page_) ++self->count_;
        return TRUE;  // stays connected
    }

    void* page_;
    guint signal_ = 0;
    gulong hook_ = 0;
    int count_ = 0;
};

// The real engine against the loopback shop: the entry page loads over HTTPS; a pop-up on plain
// HTTP is refused, and a link with a target opens a pop-up panel that shares the session; a page that sends itself to
// plain HTTP is refused without a request; a JSON answer at the entry address shows the shop notice with an empty
// status line, though the engine reports the load it interrupted as failed; a connection closed without an answer
// leaves the failure text.
TEST(RenewalBrowserGui, ShopPagesPopUpsSchemesAndTheJsonAnswer) {
    gui::GuiSession session;
    web::useWebKitModule(VELORA_WEB_WEBKIT_MODULE);
    testing::HttpsTestServer server;
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/plain";
    server.setHandler([plain](const RecordedRequest& request) {
        if (request.target == "/appApi/redirect?json=1") return HttpsReply::json(200, R"({"code":1})");
        if (request.target == "/appApi/redirect?gone=1") return HttpsReply::closeWithoutAnswer();
        if (request.target.starts_with("/appApi/redirect")) {
            // One click asks for two pop-ups: a script's one on plain HTTP first, then the link's own.
            return html("<body style='margin:0'><a href='/popup' target='_blank' onclick=\"window.open('" + plain +
                        "')\" style='display:block;width:100vw;height:100vh;background:#000'>续费</a></body>");
        }
        if (request.target == "/popup") {
            return html(
                "<body style='background:#000'><script>addEventListener('load', () => setTimeout(() => "
                "{ location.href = '" +
                plain + "'; }, 50));</script></body>");
        }
        return HttpsReply::withStatus(404);
    });

    auto panel = shopPanel();
    ASSERT_TRUE(ui::Application::shared().toolkitLoaded());
    ASSERT_NE(panel->webView().engine(), nullptr);
    FailedLoads failures(panel->webView());

    panel->open(server.url("/appApi/redirect?token=t1"), "https://www.example");
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(entryLoaded(session, server, *panel));
    EXPECT_EQ(panel->statusLine().text(), "");
    EXPECT_EQ(panel->webView().currentURL(), server.url("/appApi/redirect?token=t1"));
    EXPECT_EQ(failures.count(), 0);

    // The page's link with a target: a panel of the same kind, which loads it in the same session.
    auto* page = GTK_WIDGET(panel->webView().nativeWidget());
    ASSERT_TRUE(session.runUntil([&] { return gui::darkShareOfWidget(native, page, "renewal-entry", 20) > 0.9; },
                                 std::chrono::seconds(20)))
        << "the entry page is on screen before it is clicked";
    gui::clickWidget(page);
    ASSERT_TRUE(session.runUntil([&] { return !panel->children().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(panel->children().size(), 1u) << "the plain-HTTP pop-up was refused";
    EXPECT_EQ(panel->statusLine().text(), L10n::text("此链接无法在内置浏览器中打开。"));
    auto child = panel->children()[0];
    ASSERT_TRUE(
        session.runUntil([&] { return child->statusLine().text() == L10n::text("此链接无法在内置浏览器中打开。"); },
                         std::chrono::seconds(20)))
        << "the pop-up's move to plain HTTP is refused";
    EXPECT_TRUE(requested(server, "/popup"));
    EXPECT_EQ(child->webView().currentURL(), server.url("/popup"));
    EXPECT_TRUE(child->window().isVisible());

    // The shop's JSON answer at the entry address.
    panel->open(server.url("/appApi/redirect?json=1"), "https://www.example");
    ASSERT_TRUE(session.runUntil([&] { return failures.count() == 1; }, std::chrono::seconds(20)))
        << "the engine reports the interrupted load";
    EXPECT_FALSE(panel->notice().hidden());
    EXPECT_EQ(panel->notice().text(), L10n::text("无法打开续费页面。请重新登录客户端，或点击「官网网页续费」。"));
    EXPECT_EQ(panel->statusLine().text(), "") << "our own decision is no network failure";
    EXPECT_FALSE(panel->spinner().isAnimating());
    session.settle();
    GdkPixbuf* shot = gui::screenshot(native, "renewal-shop-notice");
    EXPECT_NE(shot, nullptr);
    if (shot) g_object_unref(shot);

    // A real failure: its text stays, though the engine ends the failed load as finished too.
    panel->open(server.url("/appApi/redirect?gone=1"), "https://www.example");
    ASSERT_TRUE(session.runUntil([&] { return failures.count() == 2; }, std::chrono::seconds(20)));
    session.settle();
    EXPECT_EQ(panel->statusLine().text(), L10n::text("页面加载失败，请检查网络后点击刷新。"));
    EXPECT_FALSE(panel->spinner().isAnimating());

    panel->closeAndClear();
    EXPECT_FALSE(child->window().isVisible()) << "pop-ups close with their parent";
    EXPECT_FALSE(panel->window().isVisible());
}

// Tab inside the shop's page moves between the page's fields instead of jumping to the toolbar.
TEST(RenewalBrowserGui, TabInsideTheShopPageStaysInThePage) {
    gui::GuiSession session;
    web::useWebKitModule(VELORA_WEB_WEBKIT_MODULE);
    testing::HttpsTestServer server;
    server.setHandler([](const RecordedRequest& request) {
        if (request.target.starts_with("/appApi/redirect")) {
            // Each field, once focused, tells the shop.
            return html(
                "<body style='margin:0'>"
                "<input style='display:block;width:100vw;height:80vh;border:0;background:#000' "
                "onfocus=\"fetch('/focus/first')\">"
                "<input style='display:block;width:100vw;height:10vh' onfocus=\"fetch('/focus/second')\">"
                "</body>");
        }
        return HttpsReply::withStatus(204);
    });
    auto panel = shopPanel();
    ASSERT_NE(panel->webView().engine(), nullptr);
    panel->open(server.url("/appApi/redirect?token=t1"), "https://www.example");
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(entryLoaded(session, server, *panel));
    auto* page = GTK_WIDGET(panel->webView().nativeWidget());
    ASSERT_TRUE(session.runUntil([&] { return gtk_window_is_active(native); }));
    ASSERT_TRUE(session.runUntil([&] { return gui::darkShareOfWidget(native, page, "renewal-tab", 20) > 0.6; },
                                 std::chrono::seconds(20)))
        << "the page's first field is on screen before it is clicked";
    gui::clickWidget(page);
    ASSERT_TRUE(session.runUntil([&] { return requested(server, "/focus/first"); }, std::chrono::seconds(20)));

    gui::pressKey(native, GDK_KEY_Tab);
    EXPECT_TRUE(session.runUntil([&] { return requested(server, "/focus/second"); }, std::chrono::seconds(20)));
    EXPECT_TRUE(gtk_widget_has_focus(page));
    for (const ui::Button* button :
         {&panel->backButton(), &panel->forwardButton(), &panel->reloadButton(), &panel->websiteButton()})
        EXPECT_NE(panel->window().firstResponder(), button);
}

}  // namespace
}  // namespace velora

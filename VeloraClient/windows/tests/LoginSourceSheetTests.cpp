/*
 * Runs the login window together with its own source sheet and follows one address from the typed
 * text to the owner's callback and back. The callback records the address and waits, so a test can
 * look at both windows during the update and then refuse or accept it. Replies and closing take
 * effect only once the executor has run.
 */
#include <gtest/gtest.h>

#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/LoginPanel.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/testing/UiDriver.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace driver = ui::testing;
using SourceError = DomainConfigurationStore::SourceError;

// The login window with the real domain-source sheet behind its source button.
struct SourceSheetFixture {
    driver::HeadlessApplication app;
    testing::TempRoot root;
    // The file lies in the temporary folder, so root is declared first and is removed only after
    // defaults is gone.
    UserDefaults defaults{root.path() / "defaults.plist"};
    std::shared_ptr<LaunchAtLoginStore> store =
        LaunchAtLoginStore::make({.backend = std::make_shared<testing::FakeLaunchAtLoginBackend>(),
                                  .defaults = &defaults,
                                  .observeActivation = false});
    std::shared_ptr<LoginPanel> panel;
    std::vector<std::string> addresses;
    // Filled by the callback, so it holds a reply box only after a submission has been run.
    std::optional<ReplyBox<bool>> update;

    SourceSheetFixture() {
        app.backend().setScreens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}});
        // No makeSourceSheet is given, so the panel falls back on the sheet it makes itself.
        panel = LoginPanel::make({
            .launchAtLoginStore = store,
            .deviceCode = [] { return std::string("ab12"); },
            .websiteURL = [] { return std::string("https://www.example"); },
            .loginOrigins = [] { return std::vector<std::string>{"https://login.example"}; },
            .sourceAddress = [] { return std::string("https://oss.example.com/tesmora/s.json"); },
        });
        panel->setOnConfigureSource([this](std::string address) -> Task<bool> {
            addresses.push_back(address);
            update = ReplyBox<bool>();
            co_return co_await *update;
        });
        panel->show();
    }
    ui::Window* sheet() const { return panel->window().attachedSheet(); }
    ui::Button* sheetButton(std::string_view key) const { return sheet()->buttonWithKeyEquivalent(key); }
    // Needs an open sheet with the cursor in a text field; with any other view in focus the cast
    // throws.
    ui::TextField& sheetField() const { return dynamic_cast<ui::TextField&>(*sheet()->firstResponder()); }
    void run() { app.executor().runUntilIdle(); }
};

TEST(LoginSourceSheet, TheSourceButtonOpensTheSheetThatAppliesTheAddressThroughTheOwner) {
    SourceSheetFixture f;
    ASSERT_TRUE(driver::click(f.panel->sourceButton()));
    ui::Window* sheet = f.sheet();
    ASSERT_NE(sheet, nullptr);
    // Watches the sheet without keeping it alive, so its release can be checked after it closes.
    std::weak_ptr<ui::Window> first = sheet->shared_from_this();
    EXPECT_EQ(sheet->title(), L10n::text("OSS 配置地址"));
    EXPECT_TRUE(sheet->isVisible());
    ASSERT_TRUE(driver::type(f.sheetField(), "https://cfg.example"));
    EXPECT_FALSE(driver::click(f.panel->sourceButton())) << "the login window is blocked by its sheet";

    // Refused by the owner: the sheet stays and says why; the login window is usable again after.
    driver::pressKey(*sheet, ui::Key::returnKey);
    // Brings the submission into the callback, which must have filled update before it is
    // answered.
    f.run();
    EXPECT_EQ(f.addresses, std::vector<std::string>{"https://cfg.example"});
    EXPECT_FALSE(f.panel->emailField().enabled()) << "the login window shows the source update";
    ASSERT_TRUE(f.update.has_value());
    f.update->fail(SourceError(SourceError::Case::busy));
    f.run();
    EXPECT_EQ(f.sheet(), sheet);
    EXPECT_TRUE(f.panel->emailField().enabled());
    // The refusal is the sheet's to show, so the login window's message line stays empty.
    EXPECT_EQ(f.panel->messageLine().text(), "");

    // Applied: the login window's message line says so and the sheet goes away.
    driver::pressKey(*sheet, ui::Key::returnKey);
    f.run();
    ASSERT_TRUE(f.update.has_value());
    f.update->finish(true);
    f.run();
    EXPECT_EQ(f.sheet(), nullptr);
    EXPECT_TRUE(first.expired()) << "the closed sheet was dropped with its panel";
    EXPECT_EQ(f.panel->messageLine().text(), L10n::text("更新泰摩拉配置文件成功"));

    // Closed sheets are dropped: the button opens a fresh, empty one; Escape dismisses it.
    ASSERT_TRUE(driver::click(f.panel->sourceButton()));
    ASSERT_NE(f.sheet(), nullptr);
    // Read from the editor, since the new field has the cursor.
    EXPECT_EQ(f.sheetField().currentEditorText(), "");
    std::weak_ptr<ui::Window> second = f.sheet()->shared_from_this();
    driver::pressKey(*f.sheet(), ui::Key::escape);
    f.run();
    EXPECT_EQ(f.sheet(), nullptr);
    EXPECT_TRUE(second.expired());
    EXPECT_TRUE(driver::click(f.panel->sourceButton()));
    // The two submissions by Return are all there is: opening a sheet and dismissing it with
    // Escape send no address.
    EXPECT_EQ(f.addresses.size(), 2u);
}

}  // namespace
}  // namespace velora

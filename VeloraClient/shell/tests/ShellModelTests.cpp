/*
 * Checks the shell's small decisions apart from the controller: which mode entry of the menu
 * carries the check mark, in what order a mode choice stops and starts the session, how the status
 * icon is keyed and drawn, and when a launch from the build tree is sent to the packaged
 * application. Inputs are plain values or lambdas, mostly laid out as tables of cases. The icon
 * tests go through the process-wide status bar, so their fixture puts a headless one in its place
 * and restores the former one afterwards.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "VeloraClient/account/tests/AccountTestSupport.h"
#include "VeloraClient/shell/DevelopmentRedirect.h"
#include "VeloraClient/shell/MenuBarIcon.h"
#include "VeloraClient/shell/ProxyMenuChoice.h"
#include "VeloraClient/shell/ProxyMenuInteraction.h"
#include "platform/statusitem/HeadlessStatusBar.h"
#include "runtime/ManualExecutor.h"

namespace velora {
namespace {

using Choice = ProxyMenuChoice;

TEST(ProxyMenuChoiceTest, CheckMarkFollowsTheSessionAndTagsNameOnlyTheFourItems) {
    struct Case {
        ConnectionMode mode;
        bool running;
        bool transitioning;
        std::optional<Choice> checked;
    };
    // While the session is in transition nothing is checked, whether it runs or not. Otherwise the
    // mode counts only when it runs: global with no session checks the stop item.
    const Case cases[] = {
        {ConnectionMode::global, false, false, Choice::stopped},
        {ConnectionMode::global, true, false, Choice::global},
        {ConnectionMode::tun, true, false, Choice::tun},
        {ConnectionMode::automatic, true, false, Choice::automatic},
        {ConnectionMode::automatic, true, true, std::nullopt},
        {ConnectionMode::automatic, false, true, std::nullopt},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(checkedProxyMenuChoice(row.mode, row.running, row.transitioning), row.checked)
            << row.mode.rawValue() << " running " << row.running << " transitioning " << row.transitioning;
    }
    // The tags -1 to 2 must come back unchanged from the round trip; -2 and 3 lie just outside
    // either end and must name no item.
    for (std::int64_t tag : {-1, 0, 1, 2}) EXPECT_EQ(rawValue(*proxyMenuChoice(tag)), tag);
    for (std::int64_t tag : {-2, 3, 42}) EXPECT_FALSE(proxyMenuChoice(tag)) << tag;
    EXPECT_FALSE(mode(Choice::stopped));
}

// What a mode choice does to the session: stop first, start after, never the reverse.
TEST(ProxyMenuInteractionTest, StopsBeforeStartingAndDropsAStartThatIsNoLongerCurrent) {
    struct Case {
        const char* name;
        Choice choice;
        std::optional<ConnectionMode> active;
        bool stopSucceeds;
        std::deque<bool> current;  // answers of isCurrent in order; true once used up
        std::vector<std::string> steps;
    };
    // The stop item stops even with no session, while choosing the mode already active leads to no
    // step. In the last row isCurrent answers true before the stop and false after it, so the stop
    // is done and the start is dropped.
    const std::vector<Case> cases{
        {"stop item", Choice::stopped, ConnectionMode::tun, true, {}, {"stop"}},
        {"stop item while idle", Choice::stopped, std::nullopt, true, {}, {"stop"}},
        {"same mode", Choice::tun, ConnectionMode::tun, true, {}, {}},
        {"idle", Choice::global, std::nullopt, true, {}, {"start global"}},
        {"other mode", Choice::global, ConnectionMode::tun, true, {}, {"stop", "start global"}},
        {"stop failed", Choice::global, ConnectionMode::tun, false, {}, {"stop"}},
        {"outdated before", Choice::global, std::nullopt, true, {false}, {}},
        {"outdated during stop", Choice::automatic, ConnectionMode::tun, true, {true, false}, {"stop"}},
    };
    for (const Case& row : cases) {
        ManualExecutor executor;
        std::vector<std::string> steps;
        auto current = row.current;
        // The coroutine reaches its captures through the lambda object, which lives to the end of
        // this statement; run() therefore has to drive the task to its end before it returns.
        auto outcome = testing::run(executor, [&]() -> Task<bool> {
            co_await ProxyMenuInteraction::apply(
                row.choice, row.active,
                [&current] {
                    if (current.empty()) return true;
                    const bool answer = current.front();
                    current.pop_front();
                    return answer;
                },
                [&]() -> Task<bool> {
                    steps.push_back("stop");
                    co_return row.stopSucceeds;
                },
                [&](ConnectionMode target) -> Task<void> {
                    steps.push_back("start " + std::string(target.rawValue()));
                    co_return;
                });
            co_return true;
        }());
        EXPECT_EQ(steps, row.steps) << row.name;
    }
}

class MenuBarIconTest : public ::testing::Test {
protected:
    // bar_ is declared before previous_ and so already exists when it is installed here; with the
    // two swapped, a pointer not yet built would be passed on.
    MenuBarIconTest() : previous_(statusitem::StatusBar::replaceSystem(bar_)) {}
    ~MenuBarIconTest() override { statusitem::StatusBar::replaceSystem(previous_); }

    std::shared_ptr<statusitem::HeadlessStatusBar> bar_ = std::make_shared<statusitem::HeadlessStatusBar>();
    std::shared_ptr<statusitem::StatusBar> previous_;
};

TEST_F(MenuBarIconTest, KeyHeightAndAccentFollowTheLook) {
    // The glyph is 0.836 of the bar's thickness: 22 gives 18.392 and 24 gives 20.064, written with
    // three decimals. Without a connection the key says off in place of the mode, so the modes
    // share one entry.
    EXPECT_EQ(MenuBarIcon::cacheKey(false, ConnectionMode::tun, false, MenuBarIcon::glyphHeight(22)),
              "off-false-" + std::string("18.392"));
    EXPECT_EQ(MenuBarIcon::cacheKey(true, ConnectionMode::tun, true, MenuBarIcon::glyphHeight(24)), "tun-true-20.064");
    // A bar of 37 is treated as one of 30: 30 times 0.836 is 25.08.
    EXPECT_DOUBLE_EQ(MenuBarIcon::glyphHeight(37), MenuBarIcon::glyphHeight(30));
    EXPECT_NEAR(MenuBarIcon::glyphHeight(37), 25.08, 1e-9);
    EXPECT_EQ(MenuBarIcon::modeColor(ConnectionMode::global, true), (statusitem::Rgba{0.82, 0.10, 0.16, 1}));
    EXPECT_EQ(MenuBarIcon::modeColor(ConnectionMode::automatic, false), (statusitem::Rgba{0.78, 0.52, 1.00, 1}));
    EXPECT_EQ(MenuBarIcon::modeColor(ConnectionMode::tun, true), (statusitem::Rgba{0.00, 0.48, 0.24, 1}));
}

TEST_F(MenuBarIconTest, DisconnectedIsOneTemplateForEveryModeAndConnectedCarriesTheWedge) {
    const auto off = MenuBarIcon::make(false, ConnectionMode::automatic);
    // Comparing the shared pointers asks for the same object, so a disconnected icon must be
    // reused across modes and for the appearance given next, not merely look alike.
    EXPECT_EQ(MenuBarIcon::make(false, ConnectionMode::tun), off);
    EXPECT_EQ(MenuBarIcon::make(false, ConnectionMode::global, statusitem::Appearance{false}), off);
    EXPECT_TRUE(off->isTemplate);
    EXPECT_EQ(off->commands.size(), 3u);

    const auto global = MenuBarIcon::make(true, ConnectionMode::global);
    EXPECT_FALSE(global->isTemplate);
    ASSERT_EQ(global->commands.size(), 5u);
    EXPECT_EQ(global->commands[2].color, (statusitem::Rgba{0.82, 0.10, 0.16, 1}));
    EXPECT_EQ(global->commands[0].color, (statusitem::Rgba{0, 0, 0, 1}));
    const auto dark = MenuBarIcon::make(true, ConnectionMode::global, statusitem::Appearance{true});
    EXPECT_NE(dark, global);
    EXPECT_EQ(dark->commands[0].color, (statusitem::Rgba{1, 1, 1, 1}));
    EXPECT_EQ(dark->commands[2].color, (statusitem::Rgba{1.00, 0.43, 0.40, 1}));

    // A thicker bar changes the glyph height and with it the cache key, so the earlier icon must
    // not be handed out again. The width is 1.15 times the height, here about 23.07.
    bar_->setThickness(24);
    const auto taller = MenuBarIcon::make(false, ConnectionMode::automatic);
    EXPECT_NE(taller, off);
    EXPECT_NEAR(taller->height, 20.064, 1e-9);
    EXPECT_NEAR(taller->width, 20.064 * 1.15, 1e-9);
}

// The packaged application is opened only for a launch without arguments and only when no one but
// the user or root could have written any part of it.
TEST(DevelopmentRedirectTest, OpensOnlyATrustedBundleForALaunchWithoutArguments) {
    const std::filesystem::path root = "/src";
    const std::filesystem::path bundle = "/src/dist/Tesmora.app";
    const std::filesystem::path executable = bundle / "Contents/MacOS/VeloraClient";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::filesystem::path mainBundle;
        std::filesystem::path sourceRoot;
        // Alters the faked status of a path after its good defaults are filled in, so a row can
        // break one property and leave the rest intact.
        std::function<void(const std::filesystem::path&, struct stat&)> change;
        bool opens;
    };
    const auto none = [](const std::filesystem::path&, struct stat&) {};
    const std::vector<Case> cases{
        {"good bundle", {"VeloraClient"}, "/build/shell", root, none, true},
        {"upper-case extension is no bundle", {"VeloraClient"}, "/build/Velora.APP", root, none, true},
        {"inside a bundle", {"VeloraClient"}, "/Applications/Velora.app", root, none, false},
        {"an argument", {"VeloraClient", "--verify-installation-identity"}, "/build/shell", root, none, false},
        {"the login-item switch", {"VeloraClient", "--launch-at-login"}, "/build/shell", root, none, false},
        {"no source root", {"VeloraClient"}, "/build/shell", "", none, false},
        {"group-writable MacOS",
         {"VeloraClient"},
         "/build/shell",
         root,
         [](const std::filesystem::path& path, struct stat& status) {
             // 0755 becomes 0775 on the MacOS folder alone: one group-writable folder on the way
             // is enough to refuse the bundle.
             if (path.filename() == "MacOS") status.st_mode |= 020;
         },
         false},
        {"link as executable",
         {"VeloraClient"},
         "/build/shell",
         root,
         [&](const std::filesystem::path& path, struct stat& status) {
             if (path == executable) status.st_mode = S_IFLNK | 0755;
         },
         false},
        {"executable of another user",
         {"VeloraClient"},
         "/build/shell",
         root,
         [&](const std::filesystem::path& path, struct stat& status) {
             // 4242 is neither the user's id, 1000, nor root's 0, the two owners the rows accept.
             if (path == executable) status.st_uid = 4242;
         },
         false},
        {"root-owned bundle",
         {"VeloraClient"},
         "/build/shell",
         root,
         [](const std::filesystem::path&, struct stat& status) { status.st_uid = 0; },
         true},
        {"missing executable",
         {"VeloraClient"},
         "/build/shell",
         root,
         [&](const std::filesystem::path& path, struct stat& status) {
             // A link count of zero is this table's sign for a missing file: check() turns it into
             // no status at all.
             if (path == executable) status.st_nlink = 0;
         },
         false},
    };
    for (const Case& row : cases) {
        const auto check = [&](const std::filesystem::path& path) -> std::optional<struct stat> {
            struct stat status {};
            status.st_uid = 1000;
            status.st_nlink = 1;
            // The executable is the one regular file; other paths are answered as folders, so the
            // code under test may ask about any folder on the way.
            status.st_mode = path == executable ? (S_IFREG | 0755) : (S_IFDIR | 0755);
            row.change(path, status);
            if (status.st_nlink == 0) return std::nullopt;
            return status;
        };
        const auto target = DevelopmentRedirect::target(row.arguments, row.mainBundle, row.sourceRoot, 1000, check);
        EXPECT_EQ(target.has_value(), row.opens) << row.name;
        if (target) {
            // The target is the bundle folder, not the executable inside it.
            EXPECT_EQ(*target, bundle) << row.name;
        }
    }
}

}  // namespace
}  // namespace velora

/*
 * Checks that the fakes call live subscriptions only and report a scheme only when it changes, and
 * that a headless application counts no screens.
 */
#include <gtest/gtest.h>

#include "platform/desktop/FakeDesktop.h"
#include "platform/ui/testing/UiDriver.h"

namespace velora::desktop {
namespace {

TEST(FakeDesktop, ReasonsAndSchemeChangesReachLiveSubscriptionsOnly) {
    FakeDesktopEvents events;
    std::vector<std::string> seen;
    auto first = events.subscribe([&](std::string_view reason) { seen.emplace_back(reason); });
    Subscription second;
    // This observer ends its own subscription while it is being called, which works because `fire`
    // walks a copy of the map.
    second = events.subscribe([&](std::string_view) { second.reset(); });
    events.fire(Reason::didWake);
    first.reset();
    events.fire(Reason::trayHostChanged);
    // The second reason found no observer left.
    EXPECT_EQ(seen, std::vector<std::string>{"NSWorkspaceDidWakeNotification"});

    FakeColorScheme scheme;
    int changes = 0;
    auto observer = scheme.observe([&] { ++changes; });
    scheme.setPrefersDark(true);
    scheme.setPrefersDark(true);
    EXPECT_TRUE(scheme.prefersDark());
    EXPECT_EQ(changes, 1);
}

TEST(Desktop, NoScreensAreCountedBeforeTheToolkitRuns) {
    ui::testing::HeadlessApplication app;
    EXPECT_EQ(screenCount(), 0);
}

}  // namespace
}  // namespace velora::desktop

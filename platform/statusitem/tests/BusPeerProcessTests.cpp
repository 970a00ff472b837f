#include "platform/statusitem/BusPeerProcess.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/statusitem/testing/SniTestHost.h"

namespace velora::statusitem {
namespace {

using testing::SniTestHost;

std::string ownProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The bus tells who owns a name; an asker that is gone by the time it answers hears nothing, and
// nothing of it is touched (the sanitizer build runs this too).
TEST(BusPeerProcess, NamesTheOwnersProcessAndAnswersNoAskerThatIsGone) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const std::string self = g_dbus_connection_get_unique_name(bus);
    struct Case {
        const char* what;
        std::string owner;
        std::string expected;
    };
    for (const Case& c : {
             Case{"our own connection", self, ownProcessName()},
             Case{"a name nobody owns", ":1.999999", ""},
         }) {
        SCOPED_TRACE(c.what);
        auto alive = std::make_shared<bool>(true);
        std::optional<std::string> answer;
        busPeerProcessName(bus, c.owner, alive, [&answer](const std::string& name) { answer = name; });
        ASSERT_TRUE(SniTestHost::runUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.expected);
    }

    int lateAnswers = 0;
    auto alive = std::make_shared<bool>(true);
    auto asker = std::make_unique<std::string>();
    busPeerProcessName(bus, self, alive, [&lateAnswers, asker = asker.get()](const std::string& name) {
        ++lateAnswers;
        *asker = name;
    });
    alive.reset();
    asker.reset();
    // The bus answers in order: once a later question has its answer, the first one has come too.
    auto later = std::make_shared<bool>(true);
    bool answered = false;
    busPeerProcessName(bus, self, later, [&answered](const std::string&) { answered = true; });
    ASSERT_TRUE(SniTestHost::runUntil([&] { return answered; }));
    EXPECT_EQ(lateAnswers, 0);
    g_object_unref(bus);
}

}  // namespace
}  // namespace velora::statusitem

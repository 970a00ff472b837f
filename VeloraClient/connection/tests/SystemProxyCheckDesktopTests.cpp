// The check against the user's own desktop settings (scripts/desktop-run): what the helper writes is
// seen, and a proxy the user switches off or moves in GNOME's settings is noticed at once.
#include "VeloraClient/connection/SystemProxyCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/desktopproxy/GnomeProxyStore.h"
#include "testsupport/ChildProcess.h"

namespace velora {
namespace {

void gsettingsSet(const std::string& schema, const std::string& key, const std::string& value) {
    auto result = testing::runProcess({"gsettings", "set", schema, key, value});
    ASSERT_TRUE(result.succeeded()) << result.err;
}

TEST(SystemProxyCheckDesktopTest, TheUsersOwnChangesInTheirDesktopSettingsAreNoticed) {
    const desktopproxy::ProxyEndpoint core{"127.0.0.1", 20000};
    ASSERT_TRUE(desktopproxy::GnomeProxyStore::write({"manual", "", {}, core, core, core}));
    ASSERT_TRUE(SystemProxyCheck::isActive(20000));
    EXPECT_FALSE(SystemProxyCheck::isActive(20001));

    struct Change {
        const char* name;
        const char* schema;
        const char* key;
        const char* value;
        const char* undo;
    } changes[] = {
        {"proxy switched off", "org.gnome.system.proxy", "mode", "none", "manual"},
        {"automatic configuration chosen", "org.gnome.system.proxy", "mode", "auto", "manual"},
        {"SOCKS moved to another port", "org.gnome.system.proxy.socks", "port", "20002", "20000"},
        {"HTTPS proxy removed", "org.gnome.system.proxy.https", "host", "''", "'127.0.0.1'"},
    };
    for (const auto& c : changes) {
        gsettingsSet(c.schema, c.key, c.value);
        EXPECT_FALSE(SystemProxyCheck::isActive(20000)) << c.name;
        gsettingsSet(c.schema, c.key, c.undo);
        EXPECT_TRUE(SystemProxyCheck::isActive(20000)) << c.name;
    }
}

}  // namespace
}  // namespace velora

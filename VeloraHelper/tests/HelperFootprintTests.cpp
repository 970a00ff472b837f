// What the helper's installation leaves on disk: installed by the installation script below a
// temporary system root, served a proxy-mode session of the desktop user with the stand-in core,
// stopped and removed again.
#include "VeloraHelper/tests/HelperInstallation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <string>

#include "testsupport/ChildProcess.h"
#include "testsupport/Eventually.h"

namespace velora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything below the root but the application bundle the installation came from and the test's
// own files (the daemon's log and the stand-in core's process id), folders with a trailing "/".
std::set<std::string> onDisk(const fs::path& root) {
    std::set<std::string> found;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        const std::string name = fs::relative(entry->path(), root).string();
        if (name == "Velora.app") entry.disable_recursion_pending();
        if (name == "Velora.app" || name == "helper.log" || name == "core.pid") continue;
        found.insert(entry->is_directory() && !entry->is_symlink() ? name + "/" : name);
    }
    return found;
}

std::set<std::string> without(const std::set<std::string>& names, const std::set<std::string>& others) {
    std::set<std::string> result;
    for (const auto& name : names)
        if (!others.contains(name)) result.insert(name);
    return result;
}

// What a served session added outside the helper's run and state folders and the desktop's own
// runtime folder (where the user's desktop keeps its settings).
std::set<std::string> strays(const std::set<std::string>& names) {
    std::set<std::string> result;
    for (const auto& name : names)
        if (!name.starts_with("run/tesmora/") && !name.starts_with("var/lib/tesmora/") &&
            !name.starts_with("run/user/"))
            result.insert(name);
    return result;
}

TEST(HelperFootprint, AServedInstallationWritesOnlyInItsFoldersAndUninstallLeavesTheSystemsOwn) {
    HelperInstallation installation;
    const fs::path root = installation.root();
    const auto installed = onDisk(root);
    installation.addServices(false);
    const auto login = without(onDisk(root), installed);  // the desktop user's, not the helper's

    installation.scriptCore({});
    installation.startDaemon();
    ASSERT_TRUE(installation.waitUntilServing()) << installation.daemonOutput();
    auto client = installation.client();
    const int port = freeLoopbackPort();
    ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));
    ASSERT_TRUE(eventually([&] { return installation.pointsAt("gnome", port); }));
    const auto connected = without(onDisk(root), installed);
    EXPECT_TRUE(connected.contains("var/lib/tesmora/proxy-state.plist"));
    EXPECT_THAT(strays(connected), ::testing::IsEmpty());

    EXPECT_EQ(client->stop(), answer(true, ""));
    client.reset();
    installation.signalDaemon(SIGTERM);
    ASSERT_EQ(installation.waitForDaemonExit(), 0);
    EXPECT_THAT(strays(without(onDisk(root), installed)), ::testing::IsEmpty());

    const auto removed = runProcess({INSTALL_SERVICE_SCRIPT, "--root", root.string(), "uninstall"}, {.timeout = 60s});
    ASSERT_TRUE(removed.succeeded()) << removed.err;
    // What a system has anyway; the temporary root lacked it, so the installation made it.
    const std::set<std::string> systems = {"etc/", "etc/systemd/", "etc/systemd/system/", "run/", "usr/", "usr/local/",
                                           "var/", "var/lib/"};
    EXPECT_EQ(without(onDisk(root), login), systems);
}

}  // namespace
}  // namespace velora::testing

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "VeloraClient/windows/LaunchAtLoginError.h"
#include "VeloraClient/windows/SystemLaunchAtLoginBackend.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/loginitems/XdgLoginItemSystem.h"
#include "platform/ui/testing/UiDriver.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// The child's answers; each failed check has its own exit code.
enum Outcome : int {
    passed = 0,
    cannotIsolate = 77,
    switchedOnFromReadOnlyBundle = 10,
    notInstallFirst = 11,
    entryWrittenFromReadOnlyBundle = 12,
    switchingOffRefused = 13,
    switchedOnIntoReadOnlyFolder = 20,
    notTheSystemsError = 21,
    entryWrittenIntoReadOnlyFolder = 22,
    readOnlyFolderNotReadable = 23,
};

// A tmpfs at `folder` in this process's own mount namespace, filled by `fill` and then made
// read-only.
bool readOnlyVolume(const fs::path& folder, const std::function<void()>& fill) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return false;
    fill();
    return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

int onReadOnlyVolumes(const fs::path& root) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return cannotIsolate;
    }
    ui::testing::HeadlessApplication app;
    const fs::path readOnlyBundle = root / "volume/Tesmora.app";
    const fs::path writableBundle = root / "Apps/Tesmora.app";
    const fs::path writableAutostart = root / "config/autostart";
    const fs::path readOnlyAutostart = root / "locked/autostart";
    testing::writeBundle(writableBundle, "com.tesmora.mac", "com.tesmora.mac.loginlauncher");
    if (!readOnlyVolume(
            root / "volume",
            [&] { testing::writeBundle(readOnlyBundle, "com.tesmora.mac", "com.tesmora.mac.loginlauncher"); }) ||
        !readOnlyVolume(readOnlyAutostart, [] {})) {
        return cannotIsolate;
    }

    auto backend = [](const fs::path& bundle, const fs::path& autostart) {
        auto system = std::make_shared<loginitems::XdgLoginItemSystem>(
            loginitems::XdgLoginItemSystem::Settings{.autostartFolder = autostart,
                                                     .executable = bundle / "Contents/MacOS/VeloraClient",
                                                     .bundleFolder = bundle,
                                                     .applicationName = "Tesmora"});
        return SystemLaunchAtLoginBackend(
            {.system = system, .bundleFolder = bundle, .usesMainAppService = [] { return true; }});
    };

    // The application on a read-only volume may not switch itself on, and may switch off.
    auto fromReadOnly = backend(readOnlyBundle, writableAutostart);
    try {
        testing::awaitTask(app.executor(), fromReadOnly.setEnabled(true));
        return switchedOnFromReadOnlyBundle;
    } catch (const LaunchAtLoginError& error) {
        if (error.value() != LaunchAtLoginError::installFirst) return notInstallFirst;
    }
    if (fs::exists(writableAutostart / loginitems::XdgLoginItemSystem::mainEntryName)) {
        return entryWrittenFromReadOnlyBundle;
    }
    try {
        testing::awaitTask(app.executor(), fromReadOnly.setEnabled(false));
    } catch (...) {
        return switchingOffRefused;
    }

    // An autostart folder that cannot be written: the system's own error, and nothing written.
    auto intoReadOnly = backend(writableBundle, readOnlyAutostart);
    try {
        testing::awaitTask(app.executor(), intoReadOnly.setEnabled(true));
        return switchedOnIntoReadOnlyFolder;
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::read_only_file_system) return notTheSystemsError;
    }
    if (!fs::is_empty(readOnlyAutostart)) return entryWrittenIntoReadOnlyFolder;
    try {
        if (intoReadOnly.readStatus() != LaunchAtLoginState::disabled) return readOnlyFolderNotReadable;
    } catch (...) {
        return readOnlyFolderNotReadable;
    }
    return passed;
}

// For real, on read-only mounts in a mount namespace of a child (root only): an application folder
// on a read-only volume cannot switch launch at login on, whatever the autostart folder allows, and
// an autostart folder on a read-only volume fails the change with the system's error.
TEST(LaunchAtLoginVolumes, ReadOnlyBundleVolumeAndReadOnlyAutostartFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    testing::TempRoot root;
    const testing::ChildExit exit = testing::runAsUser(
        0, 0, [&] { return onReadOnlyVolumes(root.path()); }, std::chrono::seconds(30));
    if (exit.exitCode == cannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(exit.exitCode, passed);
    EXPECT_FALSE(exit.timedOut);
}

}  // namespace
}  // namespace velora

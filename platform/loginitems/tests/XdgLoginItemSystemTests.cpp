/*
 * Runs the login item code against a temporary folder tree and compares its entries with GLib's
 * reading of them. sessionProgram does not use this program's own parser, so a mistake shared by
 * writer and parser would still show. Registering creates the autostart folder, which lets status
 * and job list be checked before it exists. The last test changes the process environment and puts
 * it back.
 */
#include "platform/loginitems/XdgLoginItemSystem.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "platform/files/Files.h"
#include "testsupport/TempRoot.h"

namespace velora::loginitems {
namespace {

namespace fs = std::filesystem;

// Replaces an existing file. The stream is a temporary, closed at the end of the statement, so the
// text is there for whatever reads it next.
void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// GLib reads an entry only when its program exists.
void writeProgram(const fs::path& path) {
    writeFile(path, "#!/bin/sh\n");
    // GLib counts a program as found only when it may be executed.
    fs::permissions(path, fs::perms::owner_all);
}

struct Fixture {
    // Declared first because the paths below are initialised from it. Neither of them is created
    // here.
    testing::TempRoot root;
    fs::path autostart = root.path() / "config/autostart";
    fs::path bundle = root.path() / "Apps/Tesmora.app";

    XdgLoginItemSystem system(const fs::path& executable) {
        return XdgLoginItemSystem({autostart, executable, bundle, "泰摩拉云服务"});
    }

    void makeLauncher(std::string_view executable = "TesmoraLoginLauncher") {
        fs::path launcher = bundle / XdgLoginItemSystem::launcherLocation;
        writeProgram(launcher / "Contents/MacOS" / executable);
        // setLoginItemEnabled takes the program's name from this key, so it must match the file
        // written above.
        writeFile(launcher / "Contents/Info.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" +
                      std::string(executable) + "</string></dict></plist>");
    }
};

// The program a desktop session runs for the entry: GLib's reading of the Exec value, its "%%"
// expanded as a launch does, split as a shell would.
std::string sessionProgram(const fs::path& entry) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return "<unreadable>";
    gchar* exec = g_desktop_app_info_get_string(info, "Exec");
    std::string expanded;
    // Of a "%%" the second sign is skipped, so "100%%" gives "100%"; a single "%" is copied as it
    // is.
    for (const char* c = exec; *c != '\0'; ++c) {
        expanded += *c;
        if (c[0] == '%' && c[1] == '%') ++c;
    }
    g_free(exec);
    g_object_unref(info);
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) return "<unparsable>";
    std::string program = argv[0];
    g_strfreev(argv);
    return program;
}

TEST(XdgLoginItemSystem, RegisteredEntryRunsExactlyTheProgramWhateverItsPathHolds) {
    // Beyond the plain first name, these hold characters with a meaning in quoting, in field codes
    // or to a shell.
    for (std::string_view name :
         {"VeloraClient", "My Client", "a\"quote", "dollar$HOME", "100%", "back`tick`", "back\\slash"}) {
        Fixture fixture;
        fs::path executable = fixture.bundle / "Contents/MacOS" / name;
        writeProgram(executable);
        // GLib looks for the program before expanding "%%", so it must find that name too.
        if (name == "100%") writeProgram(executable.parent_path() / "100%%");
        auto system = fixture.system(executable);
        EXPECT_EQ(system.mainAppStatus(), LoginItemSystem::notRegistered);
        system.registerMainApp();
        EXPECT_EQ(sessionProgram(system.mainEntryPath()), executable.native()) << name;
        EXPECT_EQ(system.mainAppStatus(), LoginItemSystem::enabled) << name;
        EXPECT_EQ(files::lstat(system.mainEntryPath()).mode, 0600u);
        EXPECT_EQ(files::lstat(fixture.autostart).mode, 0700u);
    }
}

TEST(XdgLoginItemSystem, UnregisterRemovesTheEntryAndCountsAMissingOneAsDone) {
    Fixture fixture;
    auto system = fixture.system("/Apps/Tesmora.app/Contents/MacOS/VeloraClient");
    system.registerMainApp();
    // The first round removes the entry and the second finds none; both must report null.
    for (int round = 0; round < 2; ++round) {
        std::promise<std::exception_ptr> done;
        system.unregisterMainApp([&done](std::exception_ptr error) { done.set_value(error); });
        // Blocks until the worker has called the completion, so the status below is read after the
        // removal.
        EXPECT_EQ(done.get_future().get(), nullptr);
        EXPECT_EQ(system.mainAppStatus(), LoginItemSystem::notRegistered);
    }
}

TEST(XdgLoginItemSystem, EntriesTheUserDisabledOrThatRunAnotherProgramAreNotOurs) {
    Fixture fixture;
    auto system = fixture.system("/Apps/Tesmora.app/Contents/MacOS/VeloraClient");
    // Two entries name the right program, once quoted and once bare, so only the disabling key can
    // turn them down. The third runs something else and the last does not parse.
    for (std::string_view text :
         {"[Desktop Entry]\nExec=\"/Apps/Tesmora.app/Contents/MacOS/VeloraClient\"\nHidden=true\n",
          "[Desktop Entry]\nExec=/Apps/Tesmora.app/Contents/MacOS/VeloraClient\n"
          "X-GNOME-Autostart-enabled=false\n",
          "[Desktop Entry]\nExec=/usr/bin/other\n", "not an entry"}) {
        writeFile(system.mainEntryPath(), text);
        EXPECT_EQ(system.mainAppStatus(), LoginItemSystem::notRegistered) << text;
    }
    // Switching on writes it afresh.
    system.registerMainApp();
    EXPECT_EQ(system.mainAppStatus(), LoginItemSystem::enabled);

    // An entry that is a link, even to our own entry, or that is too large, is not read.
    fs::path copy = fixture.root.path() / "entry.desktop";
    fs::copy_file(system.mainEntryPath(), copy);
    fs::remove(system.mainEntryPath());
    fs::create_symlink(copy, system.mainEntryPath());
    EXPECT_EQ(system.mainAppStatus(), LoginItemSystem::notRegistered);
    fs::remove(system.mainEntryPath());
    // The padding is a comment line that parse would skip, and the Exec line matches, so the size
    // alone decides.
    writeFile(system.mainEntryPath(), "[Desktop Entry]\nExec=/Apps/Tesmora.app/Contents/MacOS/VeloraClient\n#" +
                                          std::string(XdgLoginItemSystem::maximumEntryBytes, 'x'));
    EXPECT_EQ(system.mainAppStatus(), LoginItemSystem::notRegistered);
}

TEST(XdgLoginItemSystem, AProgramPathThatIsNotUtf8IsRefused) {
    Fixture fixture;
    // The byte 0xff never occurs in UTF-8, though a Linux path may hold it.
    auto system = fixture.system(fs::path("/Apps/\xff.app/Contents/MacOS/VeloraClient"));
    try {
        system.registerMainApp();
        FAIL() << "registered";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EILSEQ);
    }
    // The refusal comes before any write, so no partial entry is left.
    EXPECT_FALSE(fs::exists(system.mainEntryPath()));
}

TEST(XdgLoginItemSystem, LauncherItemRunsTheLauncherInsideTheBundle) {
    Fixture fixture;
    auto system = fixture.system("/x");
    EXPECT_FALSE(system.setLoginItemEnabled(XdgLoginItemSystem::launcherIdentifier, true)) << "no launcher yet";
    fixture.makeLauncher();
    // The launcher exists by now, so the identifier alone causes the refusal.
    EXPECT_FALSE(system.setLoginItemEnabled("com.example.other", true));
    ASSERT_TRUE(system.setLoginItemEnabled(XdgLoginItemSystem::launcherIdentifier, true));
    EXPECT_EQ(sessionProgram(system.launcherEntryPath()),
              (fixture.bundle / XdgLoginItemSystem::launcherLocation / "Contents/MacOS/TesmoraLoginLauncher").native());

    auto jobs = system.copyUserJobDictionaries();
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(jobs->front(),
              (plist::PlistDict{{"Label", "com.tesmora.mac.loginlauncher"}, {"OnDemand", true}, {"Disabled", false}}));

    EXPECT_TRUE(system.setLoginItemEnabled(XdgLoginItemSystem::launcherIdentifier, false));
    // Switching off a second time still succeeds, because a missing entry counts as removed.
    EXPECT_TRUE(system.setLoginItemEnabled(XdgLoginItemSystem::launcherIdentifier, false));
    EXPECT_EQ(system.copyUserJobDictionaries(), std::vector<plist::PlistDict>{});
}

TEST(XdgLoginItemSystem, JobListFromTheFolder) {
    Fixture fixture;
    auto system = fixture.system("/x");
    EXPECT_EQ(system.copyUserJobDictionaries(), std::vector<plist::PlistDict>{}) << "missing folder";

    writeFile(fixture.autostart / "a.desktop", "[Desktop Entry]\nExec=/a\nHidden=true\n");
    writeFile(fixture.autostart / "broken.desktop", "garbage");
    writeFile(fixture.autostart / "notes.txt", "[Desktop Entry]\nExec=/a\n");
    // Has the right suffix but is not a regular file, so readEntry gives nothing for it.
    fs::create_directories(fixture.autostart / "folder.desktop");
    auto jobs = system.copyUserJobDictionaries();
    ASSERT_TRUE(jobs);
    // Only one entry qualifies, so the order in which the folder is read does not matter.
    EXPECT_EQ(*jobs, (std::vector<plist::PlistDict>{{{"Label", "a"}, {"OnDemand", true}, {"Disabled", true}}}));

    // A folder that is a link, or a file where the folder should be, cannot be read.
    fs::path real = fixture.root.path() / "real";
    fs::rename(fixture.autostart, real);
    // The entries can still be reached through the link; the list is refused because the folder
    // itself is examined without following it.
    fs::create_symlink(real, fixture.autostart);
    EXPECT_FALSE(system.copyUserJobDictionaries());
    fs::remove(fixture.autostart);
    writeFile(fixture.autostart, "a file");
    EXPECT_FALSE(system.copyUserJobDictionaries());
}

TEST(XdgLoginItemSystem, DefaultFolderFollowsAnAbsoluteConfigHome) {
    testing::TempRoot root;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, as setenv may invalidate the pointer that getenv gave.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_CONFIG_HOME", "/custom/config", 1);
    // The absolute value must land below the root; joining the two paths with "/" as they stand
    // would drop the root.
    EXPECT_EQ(XdgLoginItemSystem::defaultAutostartFolder(root.path()), root.path() / "custom/config/autostart");
    // A relative value is passed over in favour of .config. The home part of the path is left
    // unchecked.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(XdgLoginItemSystem::defaultAutostartFolder(root.path()).filename(), "autostart");
    EXPECT_EQ(XdgLoginItemSystem::defaultAutostartFolder(root.path()).parent_path().filename(), ".config");
    // Restored for later tests in this process. The checks above are EXPECT, which carry on after
    // a failure, so this is still reached.
    if (previous) {
        setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace velora::loginitems

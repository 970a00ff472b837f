#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/HelperTimings.h"
#include "VeloraHelper/RunRoot.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velora::testing::ProcessResult;
using velora::testing::runProcess;

const std::string label = "com.tesmora.mac.vpnhelper";

// The signing tool of a sanitizer build on a busy machine can take seconds per call.
ProcessResult run(const std::vector<std::string>& argv) {
    velora::testing::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    return runProcess(argv, options);
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallServiceTest : public ::testing::Test {
protected:
    velora::testing::TempRoot root;
    velora::testing::TempRoot apps;
    // A path a shell string would break on.
    fs::path app = apps.path() / "Tesmora Cloud 'beta' \"$(x)\".app";
    HelperPaths paths{root.path()};
    fs::path helperFolder = paths.helperFolder();

    void SetUp() override {
        makeSigned(app / "Contents/MacOS/VeloraClient", "client");
        makeSigned(app / "Contents/Library/Helpers/VeloraHelper", "helper");
        makeSigned(app / "Contents/Library/Helpers/VeloraProxyStore", "proxy store");
        makeSigned(app / "Contents/Resources/VeloraClient_VeloraClient.bundle/Core/sing-box", "core");
    }

    // A distinct signed executable: a copy of a system program with its own trailing bytes.
    static void makeSigned(const fs::path& path, const std::string& tag) {
        fs::create_directories(path.parent_path());
        fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
        std::ofstream(path, std::ios::binary | std::ios::app) << tag;
        auto signing = run({VELORA_CODESIGN_TOOL, "sign", path.string()});
        ASSERT_TRUE(signing.succeeded()) << signing.err;
    }

    static std::string requirementOf(const fs::path& path) {
        auto result = run({VELORA_CODESIGN_TOOL, "requirement", path.string()});
        EXPECT_TRUE(result.succeeded()) << result.err;
        std::string text = result.out;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    ProcessResult script(std::vector<std::string> arguments) {
        std::vector<std::string> argv{"/bin/sh",    VELORA_INSTALL_SCRIPT, "--root", root.path().string(),
                                      "--codesign", VELORA_CODESIGN_TOOL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv);
    }

    plist::PlistDict policy() {
        return *plist::parse(files::readAll(helperFolder / "policy.plist", 1 << 20)).as<plist::PlistDict>();
    }
};

TEST_F(InstallServiceTest, InstallPlacesHelperCoreAndPolicyOwnedByRoot) {
    auto result = script({"install", app.string(), "4242"});
    ASSERT_TRUE(result.succeeded()) << result.err;

    auto folder = files::lstat(helperFolder);
    EXPECT_TRUE(folder.isDirectory());
    EXPECT_TRUE(folder.isRootOwnedAndProtected());
    for (const char* name : {"VeloraHelper", "VeloraProxyStore", "sing-box", "policy.plist"}) {
        auto info = files::lstat(helperFolder / name);
        EXPECT_TRUE(info.isRegular()) << name;
        EXPECT_TRUE(info.isRootOwnedAndProtected()) << name;
        EXPECT_NE(info.mode & 0004, 0u) << name << " must be readable by the user";
    }
    // Signatures survive the copy: the installed files have the application's hashes.
    EXPECT_EQ(requirementOf(helperFolder / "VeloraHelper"),
              requirementOf(app / "Contents/Library/Helpers/VeloraHelper"));
    EXPECT_EQ(requirementOf(helperFolder / "sing-box"),
              requirementOf(app / "Contents/Resources/VeloraClient_VeloraClient.bundle/Core/sing-box"));
    EXPECT_EQ(requirementOf(helperFolder / "VeloraProxyStore"),
              requirementOf(app / "Contents/Library/Helpers/VeloraProxyStore"));

    auto values = policy();
    EXPECT_EQ(values.at("ClientRequirement"), plist::PlistValue(requirementOf(app / "Contents/MacOS/VeloraClient")));
    EXPECT_EQ(
        values.at("CoreRequirement"),
        plist::PlistValue(requirementOf(app / "Contents/Resources/VeloraClient_VeloraClient.bundle/Core/sing-box")));
    EXPECT_THAT(*values.at("ClientRequirement").as<std::string>(), ::testing::MatchesRegex("cdhash H\"[0-9a-f]{64}\""));
    ASSERT_TRUE(values.at("AllowedUID").is<std::int64_t>());
    EXPECT_EQ(*values.at("AllowedUID").as<std::int64_t>(), 4242);

    // The sockets' folder is searchable by the user, the journal's root's alone; both are made by
    // systemd at each start as well.
    for (const auto& [folder, mode] :
         {std::pair{paths.socketFolder(), 0755u}, {paths.journal().parent_path(), 0700u}}) {
        const auto info = files::lstat(folder);
        EXPECT_TRUE(info.isDirectory() && info.uid == 0 && info.mode == mode) << folder << " " << std::oct << info.mode;
    }
    std::string unit = readText(root.resolve("/etc/systemd/system/" + label + ".service"));
    EXPECT_THAT(unit, HasSubstr("ExecStart=" + (helperFolder / "VeloraHelper").string() + "\n"));
    EXPECT_THAT(unit, HasSubstr("Restart=on-failure\n"));
    EXPECT_THAT(unit, HasSubstr("RestartSec=2\n"));
    EXPECT_THAT(unit, HasSubstr("StartLimitIntervalSec=0\n"));  // never given up after a few restarts
    // The helper's soft descriptor limit, and the hard one its core raises its own to.
    EXPECT_THAT(unit, HasSubstr("LimitNOFILE=256:524288\n"));
    // The helper and its core together never take the machine's memory.
    EXPECT_THAT(unit, HasSubstr("MemoryHigh=384M\n"));
    EXPECT_THAT(unit, HasSubstr("MemoryMax=512M\n"));
    // A stop waits for the helper's own; a helper that died leaves the core SIGTERM and time to end.
    EXPECT_THAT(unit, HasSubstr("ExecStop=" + (helperFolder / "VeloraHelper").string() + " --stop $MAINPID\n"));
    EXPECT_THAT(unit, HasSubstr("KillMode=control-group\n"));
    // The stop's own wait ends first, so it answers for a helper that outlasts it.
    std::smatch timeout;
    ASSERT_TRUE(std::regex_search(unit, timeout, std::regex("\nTimeoutStopSec=([0-9]+)s\n")));
    EXPECT_GT(std::chrono::seconds(std::stoi(timeout[1])), HelperTimings{}.serviceStopBound);
    EXPECT_THAT(unit, HasSubstr("RuntimeDirectory=" + paths.socketFolder().filename().string() + "\n"));
    EXPECT_THAT(unit, HasSubstr("RuntimeDirectoryMode=0755\n"));
    EXPECT_THAT(unit, HasSubstr("StateDirectory=" + paths.journal().parent_path().filename().string() + "\n"));
    EXPECT_THAT(unit, HasSubstr("StateDirectoryMode=0700\n"));
    // Nothing but the final files is left in the folder.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(helperFolder))
        entries += entry.path().filename().string().starts_with(".") ? 100 : 1;
    EXPECT_EQ(entries, 4u);
}

// The helper talks to every local user, so its unit leaves it only what it and the programs it
// starts use (the end-to-end tests run the daemon under the unit's capabilities, so a missing one
// fails there). systemd's own review of the unit keeps the rest from loosening: its exposure level
// (0 to 10) is at most what the unit reaches now.
constexpr double highestExposure = 3.3;

// "→ Overall exposure level for <unit>: 3.3 OK", or nothing.
std::optional<double> exposureIn(const std::string& review) {
    const std::string said = "Overall exposure level for ";
    const auto line = review.find(said);
    const auto colon = line == std::string::npos ? line : review.find(": ", line);
    if (colon == std::string::npos) return std::nullopt;
    try {
        return std::stod(review.substr(colon + 2));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TEST_F(InstallServiceTest, TheUnitGrantsTheHelperOnlyWhatItAndItsChildrenUse) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (!fs::exists(analyze)) GTEST_SKIP() << "no " << analyze << " (package systemd): the unit cannot be reviewed";
    // The user's home is the one folder outside the service's own that it writes (the store tool,
    // as the user), with the user's runtime folder.
    const struct {
        std::string uid;
        std::string writable;
    } cases[] = {
        {"65534", "ReadWritePaths=\"-/nonexistent\" -/run/user/65534\n"},
        // No entry in the user database (a directory service out of reach): where homes usually are.
        {"3999999999", "ReadWritePaths=\"-/home\" -/run/user/3999999999\n"},
    };
    for (const auto& [uid, writable] : cases) {
        SCOPED_TRACE(uid);
        auto result = script({"install", app.string(), uid});
        ASSERT_TRUE(result.succeeded()) << result.err;
        const auto unit = root.resolve("/etc/systemd/system/" + label + ".service");
        const std::string text = readText(unit);
        EXPECT_THAT(text, HasSubstr(writable));
        // Review does not tell one capability of a kind from another: the set is named whole.
        EXPECT_THAT(text, HasSubstr("\nCapabilityBoundingSet=CAP_CHOWN CAP_DAC_READ_SEARCH CAP_KILL CAP_SETUID "
                                    "CAP_SETGID CAP_SYS_PTRACE CAP_NET_ADMIN CAP_NET_RAW\n"));
        EXPECT_THAT(text, HasSubstr("\nNoNewPrivileges=yes\n"));

        // systemd takes every line: a misspelt or malformed setting would be ignored with a warning.
        auto verified = run({analyze, "verify", "--man=no", unit.string()});
        EXPECT_TRUE(verified.succeeded() && verified.err.empty() && verified.out.empty())
            << verified.out << verified.err;
        auto review = run({analyze, "security", "--offline=true", unit.string()});
        EXPECT_TRUE(review.err.empty()) << review.err;
        const auto exposure = exposureIn(review.out);
        ASSERT_TRUE(exposure.has_value()) << review.out;
        EXPECT_LE(*exposure, highestExposure) << review.out;
    }
}

TEST_F(InstallServiceTest, ReinstallingReplacesTheFilesAndAcceptsTheReenableOption) {
    ASSERT_TRUE(script({"install", app.string(), "4242"}).succeeded());
    makeSigned(app / "Contents/Library/Helpers/VeloraHelper", "helper, version two");
    auto result = script({"install", app.string(), "501", "--reenable-disabled"});
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(requirementOf(helperFolder / "VeloraHelper"),
              requirementOf(app / "Contents/Library/Helpers/VeloraHelper"));
    EXPECT_EQ(*policy().at("AllowedUID").as<std::int64_t>(), 501);
}

TEST_F(InstallServiceTest, TheArchitectureSpecificCoreIsPreferred) {
    utsname machine{};
    ::uname(&machine);
    if (std::string(machine.machine) != "x86_64") GTEST_SKIP() << "only x86_64 has its own core name";
    makeSigned(app / "Contents/Resources/VeloraClient_VeloraClient.bundle/Core/sing-box-x86_64", "core for x86_64");
    ASSERT_TRUE(script({"install", app.string(), "4242"}).succeeded());
    EXPECT_EQ(requirementOf(helperFolder / "sing-box"),
              requirementOf(app / "Contents/Resources/VeloraClient_VeloraClient.bundle/Core/sing-box-x86_64"));
}

TEST_F(InstallServiceTest, BadArgumentsOrUnsignedFilesInstallNothing) {
    fs::path unsignedApp = apps.path() / "Unsigned.app";
    fs::create_directories(unsignedApp);
    fs::copy(app, unsignedApp, fs::copy_options::recursive);
    fs::copy_file("/bin/true", unsignedApp / "Contents/Resources/VeloraClient_VeloraClient.bundle/Core/sing-box",
                  fs::copy_options::overwrite_existing);
    // A byte changed after signing: the trailer still names the old hash.
    fs::path tamperedApp = apps.path() / "Tampered.app";
    fs::copy(app, tamperedApp, fs::copy_options::recursive);
    {
        std::fstream core(tamperedApp / "Contents/Resources/VeloraClient_VeloraClient.bundle/Core/sing-box",
                          std::ios::binary | std::ios::in | std::ios::out);
        core.seekp(100);
        core.put('\x7f');
    }
    fs::path linkedApp = apps.path() / "Linked.app";
    fs::copy(app, linkedApp, fs::copy_options::recursive);
    fs::remove(linkedApp / "Contents/Library/Helpers/VeloraHelper");
    fs::create_symlink(app / "Contents/Library/Helpers/VeloraHelper",
                       linkedApp / "Contents/Library/Helpers/VeloraHelper");

    std::vector<std::vector<std::string>> cases = {
        {"install", app.string(), "0"},
        {"install", app.string(), "-1"},
        {"install", app.string(), "4294967296"},
        {"install", app.string(), "42a"},
        {"install", app.string(), ""},
        {"install", app.string()},
        {"install", app.string(), "4242", "--other"},
        {"install", (apps.path() / "Missing.app").string(), "4242"},
        {"install", unsignedApp.string(), "4242"},
        {"install", linkedApp.string(), "4242"},
        {"install", tamperedApp.string(), "4242"},
        {"reinstall"},
    };
    for (const auto& arguments : cases) {
        auto result = script(arguments);
        EXPECT_EQ(result.exitCode, 1) << ::testing::PrintToString(arguments);
        EXPECT_FALSE(result.err.empty());
        EXPECT_FALSE(fs::exists(helperFolder)) << ::testing::PrintToString(arguments);
    }
    // The program that is not validly signed is named: the first checked and the last.
    for (const auto& program : {"Contents/MacOS/VeloraClient", "Contents/Library/Helpers/VeloraProxyStore"}) {
        fs::path changedApp = apps.path() / "Changed.app";
        fs::remove_all(changedApp);
        fs::copy(app, changedApp, fs::copy_options::recursive);
        fs::copy_file("/bin/true", changedApp / program, fs::copy_options::overwrite_existing);
        auto result = script({"install", changedApp.string(), "4242"});
        EXPECT_EQ(result.exitCode, 1);
        const std::string said = "install-service: not validly signed: ";
        const auto line = result.err.find(said);
        ASSERT_NE(line, std::string::npos) << result.err;
        const auto named = result.err.substr(line + said.size(), result.err.find('\n', line) - line - said.size());
        EXPECT_EQ(fs::path(named).filename(), fs::path(program).filename()) << result.err;
        EXPECT_FALSE(fs::exists(helperFolder));
    }
    EXPECT_TRUE(script({"install", app.string(), "4294967295"}).succeeded());
}

TEST_F(InstallServiceTest, UninstallRemovesTheServiceButKeepsAProxyJournal) {
    ASSERT_TRUE(script({"install", app.string(), "4242"}).succeeded());
    auto result = script({"uninstall"});
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_FALSE(fs::exists(helperFolder));
    EXPECT_FALSE(fs::exists(root.resolve("/etc/systemd/system/" + label + ".service")));
    EXPECT_TRUE(script({"uninstall"}).succeeded());  // nothing left to remove is fine

    ASSERT_TRUE(script({"install", app.string(), "4242"}).succeeded());
    files::writeAtomic(paths.journal(), toBytes("journal"), 0600);
    ASSERT_TRUE(script({"uninstall"}).succeeded());
    EXPECT_FALSE(fs::exists(helperFolder));
    EXPECT_TRUE(fs::exists(paths.journal()));
}

TEST_F(InstallServiceTest, UninstallLeavesNothingOfTheInstallationBehind) {
    ASSERT_TRUE(script({"install", app.string(), "4242"}).succeeded());
    files::writeAtomic(paths.legacySocket(), toBytes(""), 0600);  // what a helper that ran leaves
    ASSERT_TRUE(script({"uninstall"}).succeeded());
    // Only folders of the system itself, which the test root lacked, are left: no file, and none of
    // the installation's own folders.
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        const auto name = fs::relative(entry.path(), root.path()).string();
        left.insert(entry.is_directory() ? name : name + " (a file)");
    }
    EXPECT_EQ(left, (std::set<std::string>{"etc", "etc/systemd", "etc/systemd/system", "run", "usr", "usr/local", "var",
                                           "var/lib"}));
}

TEST_F(InstallServiceTest, UninstallRemovesTheHelpersRunFolder) {
    ASSERT_TRUE(script({"install", app.string(), "4242"}).succeeded());
    // What a helper that ran a core leaves: its run folder with a start folder and its files.
    auto runRoot = RunRoot::open(paths.runRoot());
    ASSERT_TRUE(runRoot);
    const std::string start = "0A1B2C3D-0000-4000-8000-000000000001";
    ASSERT_TRUE(runRoot->createStartFolder(start));
    ASSERT_TRUE(runRoot->writeConfiguration(start, toBytes("{}")));
    files::writeAtomic(paths.runRoot() / "lock", toBytes(""), 0600);

    auto result = script({"uninstall"});
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_FALSE(fs::exists(paths.runRoot()));
    EXPECT_FALSE(fs::exists(paths.socketFolder()));
    EXPECT_TRUE(fs::exists(paths.socketFolder().parent_path()));  // the system's own folder stays
}

// Runs the script for the real system in a mount namespace of its own where systemd is not running
// (an empty /run) and the whole file system is read-only, so nothing of this machine can change.
TEST_F(InstallServiceTest, WithoutSystemdTheRealInstallationFailsBeforeItChangesAnything) {
    if (!run({"unshare", "--mount", "--propagation", "private", "true"}).succeeded())
        GTEST_SKIP() << "no mount namespaces here";
    auto result = run({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                       "mount -t tmpfs none /run && mount -o remount,bind,ro / && exec \"$@\"", "sh", "/bin/sh",
                       VELORA_INSTALL_SCRIPT, "--codesign", VELORA_CODESIGN_TOOL, "install", app.string(), "4242"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // Refused with its reason before the first write, which would have failed on the read-only root.
    EXPECT_EQ(result.err,
              "install-service: systemd is not running, so the helper could not be started; nothing was installed\n");
}

TEST_F(InstallServiceTest, OnlyRootMayInstall) {
    // The other user runs a copy in the test's own root: the source tree may be closed to it.
    const fs::path copy = apps.path() / "install-service.sh";
    fs::copy_file(VELORA_INSTALL_SCRIPT, copy);
    files::chmod(copy, 0644);
    auto result = run({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "/bin/sh", copy.string(), "--root",
                       root.path().string(), "install", app.string(), "4242"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_FALSE(fs::exists(helperFolder));
}

}  // namespace
}  // namespace velora

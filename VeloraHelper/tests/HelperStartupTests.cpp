/*
 * Runs the real daemon in throwaway installations and judges its start-up by its exit status, its
 * output and the files it leaves. Most cases go through one table: each entry prepares an
 * installation, the daemon is started on it, and the exit status is compared with the expected
 * one. The preparation has to come before the start, since it sets up what the daemon checks while
 * starting. The remaining tests cover a start without root, a malformed journal, a second start
 * over a running daemon and an unknown option.
 */
#include "VeloraHelper/tests/HelperInstallation.h"
#include "testsupport/Eventually.h"

#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the daemon and reports how start-up went: 1 for a refusal, 0 for a daemon that served and
// then ended cleanly on SIGTERM.
int startUp(HelperInstallation& installation) {
    installation.startDaemon();
    // Serving within five seconds is what separates the two outcomes. SIGTERM is sent only to a
    // daemon that served; one that did not is expected to end by itself.
    if (installation.waitUntilServing(5s)) {
        installation.signalDaemon(SIGTERM);
        auto status = installation.waitForDaemonExit();
        // Without an exit status the result is -1000, which equals neither 0 nor 1, so a daemon
        // that does not end fails its case whichever status was expected.
        return status.value_or(-1000);
    }
    auto status = installation.waitForDaemonExit();
    EXPECT_EQ(installation.daemonOutput(), "");  // every refusal is silent
    return status.value_or(-1000);
}

struct PolicyCase {
    const char* name;
    std::function<void(HelperInstallation&)> prepare;
    int exitStatus;
};

// Writes the default policy with one change applied. Mode and owner default to values the daemon
// accepts (0644, root), so a case that passes only a change tests the contents alone, and one with
// an empty change tests the mode or the owner alone.
void withPolicy(HelperInstallation& installation, const std::function<void(plist::PlistDict&)>& change,
                mode_t mode = 0644, uid_t owner = 0) {
    auto policy = installation.defaultPolicy();
    change(policy);
    installation.writePolicy(policy, mode, owner);
}

TEST(HelperStartup, ThePolicyFileMustBeRootsAloneAndWellFormed) {
    const PolicyCase cases[] = {
        {"mode 0644",
         [](auto& i) {
             withPolicy(
                 i, [](auto&) {}, 0644);
         },
         0},
        {"mode 0600",
         [](auto& i) {
             withPolicy(
                 i, [](auto&) {}, 0600);
         },
         0},
        {"group-writable",
         [](auto& i) {
             // 0664 differs from the accepted 0644 only in the group's write bit (0020), and 0646
             // below only in the write bit for others (0002).
             withPolicy(
                 i, [](auto&) {}, 0664);
         },
         1},
        {"other-writable",
         [](auto& i) {
             withPolicy(
                 i, [](auto&) {}, 0646);
         },
         1},
        {"owned by another user",
         [](auto& i) {
             // Mode 0600 is accepted for root above, so here the owner alone decides.
             withPolicy(
                 i, [](auto&) {}, 0600, allowedUID);
         },
         1},
        {"a link to a valid policy",
         [](HelperInstallation& i) {
             auto real = i.helperFolder() / "real-policy.plist";
             // The rename keeps the file's contents, mode and owner, so the link is the only thing
             // left to refuse.
             fs::rename(i.helperFolder() / "policy.plist", real);
             fs::create_symlink(real, i.helperFolder() / "policy.plist");
         },
         1},
        {"group-writable helper folder", [](HelperInstallation& i) { files::chmod(i.helperFolder(), 0775); }, 1},
        {"group-writable socket folder", [](HelperInstallation& i) { files::chmod(i.socketFolder(), 0775); }, 1},
        {"socket folder of another user", [](HelperInstallation& i) { files::chown(i.socketFolder(), allowedUID, 0); },
         1},
        {"socket folder is a link",
         [](HelperInstallation& i) {
             const fs::path real = i.socketFolder().string() + "-real";
             // As with the policy file, the folder itself stays as it was and is only reached
             // through a link.
             fs::rename(i.socketFolder(), real);
             fs::create_directory_symlink(real, i.socketFolder());
         },
         1},
        {"no socket folder", [](HelperInstallation& i) { fs::remove_all(i.socketFolder()); }, 1},
        {"missing", [](HelperInstallation& i) { fs::remove(i.helperFolder() / "policy.plist"); }, 1},
        {"not a property list",
         [](HelperInstallation& i) {
             files::writeAtomic(i.helperFolder() / "policy.plist", toBytes("AllowedUID=4242"), 0644);
         },
         1},
        {"an array at the top", [](HelperInstallation& i) { i.writePolicy(plist::PlistArray{i.defaultPolicy()}); }, 1},
        {"AllowedUID as text", [](auto& i) { withPolicy(i, [](auto& p) { p["AllowedUID"] = "4242"; }); }, 1},
        {"AllowedUID 0", [](auto& i) { withPolicy(i, [](auto& p) { p["AllowedUID"] = std::int64_t{0}; }); }, 1},
        {"AllowedUID -1", [](auto& i) { withPolicy(i, [](auto& p) { p["AllowedUID"] = std::int64_t{-1}; }); }, 1},
        {"AllowedUID 2^32", [](auto& i) { withPolicy(i, [](auto& p) { p["AllowedUID"] = std::int64_t{4294967296}; }); },
         1},
        {"AllowedUID 501", [](auto& i) { withPolicy(i, [](auto& p) { p["AllowedUID"] = std::int64_t{501}; }); }, 0},
        {"no ClientRequirement", [](auto& i) { withPolicy(i, [](auto& p) { p.erase("ClientRequirement"); }); }, 1},
        {"CoreRequirement not text",
         [](auto& i) { withPolicy(i, [](auto& p) { p["CoreRequirement"] = std::int64_t{1}; }); }, 1},
        {"extra keys", [](auto& i) { withPolicy(i, [](auto& p) { p["Comment"] = "ignored"; }); }, 0},
        {"binary property list",
         [](HelperInstallation& i) {
             files::writeAtomic(i.helperFolder() / "policy.plist", plist::toBinary(i.defaultPolicy()), 0644);
         },
         0},
    };
    for (const auto& c : cases) {
        // A fresh installation for each case keeps changed modes, links and removed files from
        // reaching the next one.
        HelperInstallation installation;
        c.prepare(installation);
        EXPECT_EQ(startUp(installation), c.exitStatus) << c.name;
    }
}

TEST(HelperStartup, ADaemonNotRunningAsRootEndsWithOne) {
    HelperInstallation installation;
    const auto daemon = installation.helperFolder() / "VeloraHelper";
    // Runs the installed binary directly as the allowed user, on an installation that is otherwise
    // unchanged, so the missing root rights are what ends it.
    auto exit = runAsUser(allowedUID, allowedUID,
                          ChildProgram{{daemon.string(), "--system-root", installation.root().string()}});
    EXPECT_EQ(exit.exitCode, 1);
}

TEST(HelperStartup, AMalformedJournalIsMovedAsideAndTheDaemonServes) {
    HelperInstallation installation;
    auto journal = installation.journal();
    // The journal has to be in place before the start, because the recovery reads it then.
    files::writeAtomic(journal, toBytes("not a journal"), 0600);
    installation.startDaemon();
    ASSERT_TRUE(installation.waitUntilServing());
    // The recovery is the first job of the daemon's queue, which serves meanwhile.
    EXPECT_TRUE(eventually([&] { return !fs::exists(journal); }));
    // That the journal is gone does not show whether it was kept or deleted, so its folder is
    // searched for the renamed file. Only the start of the name is compared.
    bool movedAside = false;
    for (const auto& entry : fs::directory_iterator(journal.parent_path()))
        movedAside |= entry.path().filename().string().starts_with("proxy-state.plist.invalid-");
    EXPECT_TRUE(movedAside);
}

// A test that starts the daemon again while one still runs ends that one first: left running, it
// would outlive its test and hold the test's output open.
TEST(HelperStartup, StartingTheDaemonAgainEndsTheOneStillRunning) {
    HelperInstallation installation;
    installation.startDaemon();
    ASSERT_TRUE(installation.waitUntilServing());
    // Taken before the second start, the descriptor keeps referring to the first process even
    // after that one has ended and the installation tracks another.
    UniqueFd earlier(pidfd_open(installation.daemonPid(), 0));
    ASSERT_TRUE(earlier);
    installation.startDaemon();
    pollfd ended{earlier.get(), POLLIN, 0};
    // A process descriptor becomes readable once its process has ended. The timeout of 0 demands
    // that this has happened by the time the second start returns.
    const bool endedFirst = ::poll(&ended, 1, 0) == 1;
    EXPECT_TRUE(endedFirst);
    // If the earlier daemon is still running, the test ends it here, so that a failure leaves no
    // process behind.
    if (!endedFirst) pidfd_send_signal(earlier.get(), SIGKILL, nullptr, 0);
    EXPECT_TRUE(installation.waitUntilServing());
}

TEST(HelperStartup, UnknownOptionsEndTheDaemonWithOne) {
    HelperInstallation installation;
    installation.startDaemon({"--verbose"});
    // A missing exit status does not equal 1, so a daemon that ignores the option and keeps
    // running fails here as well.
    EXPECT_EQ(installation.waitForDaemonExit(), 1);
    EXPECT_EQ(installation.daemonOutput(), "");
}

}  // namespace
}  // namespace velora::testing

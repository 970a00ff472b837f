// The real store tool as the helper runs it, for the desktop user of scripts/desktop-run who is not
// logged in: a GNOME write then runs under a bus of its own (dbus-run-session, its dbus-daemon, the
// tool again, and the dconf service that bus starts). A stand-in for that service, found first in
// the user's own service folder, holds the write while the test looks at the tree.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/StoreToolServices.h"
#include "VeloraHelper/SystemProxy.h"
#include "VeloraHelper/tests/CallLimits.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/desktopproxy/StoreToolProtocol.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/syslog/CapturingLogSink.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Eventually.h"
#include "testsupport/TempRoot.h"
#include "testsupport/desktop/DesktopUser.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plist::PlistArray;
using plist::PlistDict;
using plist::PlistValue;

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every process below `ancestor`, by the parent ids /proc shows now.
std::set<pid_t> descendantsOf(pid_t ancestor) {
    std::set<pid_t> found{ancestor};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = contentsOf(entry.path() / "stat");
            const auto end = stat.rfind(") ");
            if (end == std::string::npos) continue;
            std::istringstream fields(stat.substr(end + 2));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (found.contains(parent) && found.insert(std::stoi(name)).second) grew = true;
        }
    }
    found.erase(ancestor);
    return found;
}

// Gone, or ended and waiting only to be reaped by whoever inherited it.
bool hasEnded(pid_t pid) {
    const std::string stat = contentsOf("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(") ");
    return end == std::string::npos || stat.compare(end + 2, 1, "Z") == 0;
}

// Stands in for dconf's service on the buses the user's processes start: it records its pid and
// never takes the service's name, so a write waits for it until it ends.
class DconfStandIn {
public:
    explicit DconfStandIn(const fs::path& home)
        : services_(home / ".local/share/dbus-1/services"),
          script_(home / "dconf-stand-in"),
          started_(home / "dconf-stand-in.pid") {
        files::mkdir(services_, 0755, true);
        std::ofstream(script_) << "#!/bin/sh\necho $$ > " << started_.string() << "\nexec sleep 300\n";
        files::chmod(script_, 0755);
        std::ofstream(services_ / "ca.desrt.dconf.service")
            << "[D-BUS Service]\nName=ca.desrt.dconf\nExec=" << script_.string() << "\n";
    }
    ~DconfStandIn() {
        if (auto pid = this->pid()) ::kill(pid, SIGKILL);
        std::error_code ignored;
        fs::remove_all(services_.parent_path(), ignored);
        fs::remove(script_, ignored);
        fs::remove(started_, ignored);
    }

    pid_t pid() const {
        pid_t pid = 0;
        std::ifstream(started_) >> pid;
        return pid;
    }
    bool waitUntilStarted() const {
        return testing::eventually([this] { return pid() > 0; }, 60s);
    }

private:
    fs::path services_;
    fs::path script_;
    fs::path started_;
};

class StoreToolTree : public ::testing::Test {
protected:
    void SetUp() override {
        files::mkdir(paths.helperFolder(), 0755, true);
        fs::copy_file(VELORA_PROXY_STORE_PATH, paths.helperFolder() / StoreToolServices::toolName);
        files::chmod(paths.helperFolder() / StoreToolServices::toolName, 0755);
    }
    void TearDown() override {
        // Whatever a failed run left behind.
        for (pid_t pid : seen) ::kill(pid, SIGKILL);
    }

    // Writes the proxies on a thread of its own and hands back the tool's tree once the service
    // its bus started is there.
    std::future<bool> writeUntilTheServiceStarts(const StoreToolServices& services, const DconfStandIn& standIn) {
        auto write =
            std::async(std::launch::async, [this, &services] { return services.write("gnome", proxies).has_value(); });
        EXPECT_TRUE(standIn.waitUntilStarted());
        seen = descendantsOf(::getpid());
        return write;
    }

    // Each marker is a setting only the user should know.
    const PlistDict proxies = desktopproxy::StoreChange{
        {{"mode", "manual"},
         {"http/host", "marker-host.invalid"},
         {"http/port", 3128},
         {"ignore-hosts", PlistArray{"marker-exception.invalid"}}},
        {}}.toPlist();
    testing::TempRoot root;
    HelperPaths paths{root.path()};
    testing::DesktopUser user{root.path()};
    std::set<pid_t> seen;
};

TEST_F(StoreToolTree, NoProcessOfTheToolsTreeHoldsTheSettingsInItsCommandLineOrEnvironment) {
    DconfStandIn standIn(user.home());
    StoreToolServices services(paths, user.uid(), {.storeDeadline = 120s});
    auto write = writeUntilTheServiceStarts(services, standIn);

    // dbus-run-session in the tool's place, its bus, the tool again under it, and the service.
    EXPECT_GE(seen.size(), 4u);
    bool rerun = false;
    for (pid_t pid : seen) {
        const auto folder = fs::path("/proc") / std::to_string(pid);
        const std::string commandLine = contentsOf(folder / "cmdline");
        SCOPED_TRACE(commandLine);
        EXPECT_EQ(commandLine.find("marker"), std::string::npos);
        EXPECT_EQ(contentsOf(folder / "environ").find("marker"), std::string::npos);
        rerun = rerun || commandLine.find("--private-bus") != std::string::npos;
    }
    EXPECT_TRUE(rerun) << "the tool under its own bus was not among them";

    for (pid_t pid : seen) ::kill(pid, SIGKILL);
    EXPECT_EQ(write.wait_for(60s), std::future_status::ready);
}

TEST_F(StoreToolTree, TheDeadlineEndsEveryProcessOfTheToolsTree) {
    DconfStandIn standIn(user.home());
    // Long enough for the whole tree to start on a loaded machine.
    StoreToolServices services(paths, user.uid(), {.storeDeadline = 10s});
    auto write = writeUntilTheServiceStarts(services, standIn);
    ASSERT_GE(seen.size(), 4u);
    ASSERT_EQ(write.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(write.get());
    for (pid_t pid : seen) {
        SCOPED_TRACE(contentsOf("/proc/" + std::to_string(pid) + "/cmdline"));
        EXPECT_TRUE(testing::eventually([pid] { return hasEnded(pid); }, 10s));
    }
}

// The ignore-hosts lists of both stores, as the user set them, larger than a pipe's worth.
TEST_F(StoreToolTree, AnIgnoreHostsListOfMoreThanSixtyFourKibibytesReadsBack) {
    std::vector<std::string> hosts;
    std::size_t size = 0;
    for (int n = 0; size < 80 * 1024; ++n) {
        hosts.push_back("host-" + std::to_string(n) + ".example.internal");
        size += hosts.back().size() + 4;
    }
    std::string gnomeList = "[";
    std::string kdeList;
    for (const auto& host : hosts) {
        gnomeList += (gnomeList.size() > 1 ? ", '" : "'") + host + "'";
        kdeList += (kdeList.empty() ? "" : ",") + host;
    }
    user.gsettingsSet("", "ignore-hosts", gnomeList + "]");
    const auto kioslaverc = user.home() / ".config/kioslaverc";
    files::mkdir(kioslaverc.parent_path(), 0700, true);
    std::ofstream(kioslaverc) << "[Proxy Settings]\nProxyType=1\nNoProxyFor=" << kdeList << "\n";
    files::chown(kioslaverc.parent_path(), user.uid(), user.uid());
    files::chown(kioslaverc, user.uid(), user.uid());

    StoreToolServices services(paths, user.uid(), {.storeDeadline = testing::daemonStepLimit});
    for (const char* store : {"gnome", "kde"}) {
        SCOPED_TRACE(store);
        auto proxies = services.read(store);
        ASSERT_TRUE(proxies);
        const std::string answer = plist::toXml(*proxies);
        EXPECT_GT(answer.size(), 64u * 1024);
        EXPECT_NE(answer.find(hosts.front()), std::string::npos);
        EXPECT_NE(answer.find(hosts.back()), std::string::npos);
    }
}

// The system proxy over the real tool and the user's real stores, logged in: dconf on their bus and
// kioslaverc in their configuration folder.
class UserStores : public StoreToolTree {
protected:
    void SetUp() override {
        StoreToolTree::SetUp();
        files::mkdir(HelperPaths(root.path()).journal().parent_path(), 0700, true);
        files::mkdir(paths.runRoot().parent_path(), 0755, true);
        user.logIn();
        files::mkdir(config(), 0700, true);
        files::chown(config(), user.uid(), user.uid());
    }

    fs::path config() const { return user.home() / ".config"; }
    fs::path journal() const { return HelperPaths(root.path()).journal(); }

    void ownedByUser(const fs::path& path, const std::string& text, mode_t mode = 0600) const {
        files::writeAtomic(path, toBytes(text), mode);
        files::chown(path, user.uid(), user.uid());
    }

    std::shared_ptr<SystemProxy> makeProxy() const { return SystemProxy::create({root.path(), 1h, log, services}); }

    void onQueue(const std::function<void()>& call) { queue.sync(call); }
    bool fails(const std::function<void()>& call) {
        bool failed = false;
        onQueue([&] {
            try {
                call();
            } catch (const SystemProxy::Failure&) {
                failed = true;
            }
        });
        return failed;
    }

    // A site's dconf profile for the user: its defaults (a keyfile's text) and the keys it locks.
    void siteProfile(const std::string& defaults, const std::vector<std::string>& locks) const {
        const auto keyfiles = root.path() / "site-keyfiles";
        files::mkdir(keyfiles / "locks", 0755, true);
        std::ofstream(keyfiles / "00-site") << defaults;
        std::ofstream lockfile(keyfiles / "locks/site");
        for (const auto& key : locks) lockfile << key << "\n";
        lockfile.close();
        const auto compiled =
            testing::runProcess({"dconf", "compile", (root.path() / "site").string(), keyfiles.string()}, {});
        ASSERT_TRUE(compiled.succeeded()) << compiled.err;
        files::chmod(root.path() / "site", 0644);
        files::mkdir(user.runtimeFolder() / "dconf", 0700);
        ownedByUser(user.runtimeFolder() / "dconf/profile",
                    "user-db:user\nfile-db:" + (root.path() / "site").string() + "\n");
        files::chown(user.runtimeFolder() / "dconf", user.uid(), user.uid());
    }

    std::shared_ptr<syslog::CapturingLogSink> log = std::make_shared<syslog::CapturingLogSink>();
    // A sanitized tool moving the largest answers on a loaded machine has taken longer than the
    // product's deadline.
    std::shared_ptr<StoreToolServices> services = std::make_shared<StoreToolServices>(
        paths, user.uid(), HelperTimings{.storeDeadline = testing::daemonStepLimit});
    SerialQueue queue{"com.tesmora.helper.core"};
};

// Many users keep their dotfiles as links: kioslaverc is switched and put back where the link
// leads, and the link stays. One the user can no longer read fails the restore and keeps it in the
// journal, while GNOME's settings are put back.
TEST_F(UserStores, ALinkedKioslavercIsSwitchedAndPutBackThroughItsLinkAndAnUnreadableOneStaysJournaled) {
    files::mkdir(user.home() / "dotfiles", 0700);
    files::chown(user.home() / "dotfiles", user.uid(), user.uid());
    const auto target = user.home() / "dotfiles/kioslaverc";
    const std::string own = "[General]\nx=y\n";
    ownedByUser(target, own);
    fs::create_symlink("../dotfiles/kioslaverc", config() / "kioslaverc");
    ASSERT_EQ(::lchown((config() / "kioslaverc").c_str(), user.uid(), user.uid()), 0);
    const auto gnome = services->read("gnome");

    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });
    EXPECT_TRUE(fs::is_symlink(config() / "kioslaverc"));
    EXPECT_NE(contentsOf(target).find("httpProxy=http://127.0.0.1 7890"), std::string::npos) << contentsOf(target);
    onQueue([&] { proxy->restore(); });
    EXPECT_TRUE(fs::is_symlink(config() / "kioslaverc"));
    EXPECT_EQ(contentsOf(target), own);
    EXPECT_FALSE(files::isPresent(journal()));

    onQueue([&] { proxy->install(7890, queue, {}); });
    files::chown(target, 0, 0);
    EXPECT_TRUE(fails([&] { proxy->restore(); }));
    EXPECT_EQ(services->read("gnome"), gnome);
    auto left = plist::parse(files::readAll(journal(), 1 << 20));
    ASSERT_TRUE(left.as<PlistDict>());
    EXPECT_EQ(left.as<PlistDict>()->size(), 1u);
    EXPECT_TRUE(left.as<PlistDict>()->contains("kde"));
    files::chown(target, user.uid(), user.uid());
    onQueue([&] { proxy->restore(); });
    EXPECT_EQ(contentsOf(target), own);
    EXPECT_FALSE(files::isPresent(journal()));
}

// GNOME's settings cannot be written while the user's bus is gone; KDE's are put back all the same,
// and the journal keeps GNOME's until they can be.
TEST_F(UserStores, ADeadSessionBusKeepsOnlyGnomesSettingsFromComingBack) {
    const std::string own = "[Proxy Settings]\nProxyType=0\n";
    ownedByUser(config() / "kioslaverc", own);
    user.gsettingsSet("", "mode", "'auto'");
    const auto gnome = services->read("gnome");
    ASSERT_TRUE(gnome);

    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });
    ASSERT_NE(contentsOf(config() / "kioslaverc"), own);
    user.busDaemonDies();
    EXPECT_TRUE(fails([&] { proxy->restore(); }));
    EXPECT_EQ(contentsOf(config() / "kioslaverc"), own);
    auto left = plist::parse(files::readAll(journal(), 1 << 20));
    ASSERT_TRUE(left.as<PlistDict>());
    EXPECT_EQ(left.as<PlistDict>()->size(), 1u);
    EXPECT_TRUE(left.as<PlistDict>()->contains("gnome"));

    user.logOut();
    user.logIn();
    onQueue([&] { proxy->restore(); });
    EXPECT_EQ(services->read("gnome"), gnome);
    EXPECT_FALSE(files::isPresent(journal()));
}

// Values the stores' own tools refuse to write are the user's all the same: each comes back exactly
// as it was, in dconf's dump and in kioslaverc's bytes.
TEST_F(UserStores, ValuesOutsideWhatTheStoresWouldWriteComeBackExactly) {
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"/system/proxy/mode", "'bogus'"},
                                                          {"/system/proxy/http/port", "70000"},
                                                          {"/system/proxy/socks/port", "uint32 1080"}}) {
        auto written = user.run({"dconf", "write", key, value});
        ASSERT_TRUE(written.succeeded()) << written.err;
    }
    const std::string own = "[Proxy Settings]\r\nProxyType=1\r\nhttpProxy=http://a\rb 80\r\n";
    ownedByUser(config() / "kioslaverc", own);
    auto dump = [&] { return user.run({"dconf", "dump", "/system/proxy/"}).out; };
    const std::string dconfBefore = dump();
    ASSERT_NE(dconfBefore.find("'bogus'"), std::string::npos) << dconfBefore;

    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });
    EXPECT_EQ(user.gsettings("", "mode"), "'manual'");
    onQueue([&] { proxy->restore(); });
    EXPECT_EQ(dump(), dconfBefore);
    EXPECT_EQ(contentsOf(config() / "kioslaverc"), own);
    EXPECT_FALSE(files::isPresent(journal()));
}

// Where the site gives dconf defaults and locks (a profile with a system database), the journal
// holds only the user's own values, and the restore resets what the user had not set: the site's
// defaults apply again.
TEST_F(UserStores, WithTheSitesDefaultsAndLocksOnlyTheUsersOwnValuesAreJournaledAndPutBack) {
    siteProfile(
        "[system/proxy]\nmode='auto'\nautoconfig-url='http://site.example/p.pac'\n"
        "ignore-hosts=['site.internal']\n",
        {"/system/proxy/autoconfig-url"});
    ASSERT_EQ(user.gsettings("", "mode"), "'auto'") << "the site's profile is not in effect";
    user.gsettingsSet("http", "host", "'user.proxy'");
    user.gsettingsSet("http", "port", "3128");
    const PlistDict own{{"http/host", "user.proxy"}, {"http/port", 3128}};
    ASSERT_EQ(services->read("gnome"), own);

    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });
    EXPECT_EQ(user.gsettings("", "mode"), "'manual'");
    auto journaled = plist::parse(files::readAll(journal(), 1 << 20));
    EXPECT_EQ(journaled.as<PlistDict>()->at("gnome").as<PlistDict>()->at("before"), PlistValue(own));
    onQueue([&] { proxy->restore(); });
    EXPECT_EQ(services->read("gnome"), own);
    EXPECT_EQ(user.gsettings("", "mode"), "'auto'");
    EXPECT_EQ(user.gsettings("", "ignore-hosts"), "['site.internal']");
    EXPECT_EQ(user.gsettings("", "autoconfig-url"), "'http://site.example/p.pac'");
    EXPECT_FALSE(files::isPresent(journal()));
}

// A site that locks the mode keeps the desktop from ever being pointed at the core: the start fails,
// and what of the switch the store did take is put back.
TEST_F(UserStores, ASiteLockOnTheModeFailsTheStartAndPutsBackWhatWasWritten) {
    siteProfile("[system/proxy]\nmode='none'\n", {"/system/proxy/mode"});
    ASSERT_EQ(user.gsettings("", "mode"), "'none'") << "the site's profile is not in effect";
    user.gsettingsSet("http", "host", "'user.proxy'");
    const auto own = services->read("gnome");
    ASSERT_EQ(own, (PlistDict{{"http/host", "user.proxy"}}));

    auto proxy = makeProxy();
    EXPECT_TRUE(fails([&] { proxy->install(7890, queue, {}); }));
    EXPECT_EQ(services->read("gnome"), own);
    EXPECT_EQ(user.gsettings("", "mode"), "'none'");
    EXPECT_FALSE(files::isPresent(journal()));
    EXPECT_FALSE(proxy->hasRecords());
}

// Keys the user sets while connected may grow past what one answer of the store holds, an
// ignore-hosts list and a host in the same answer: the restore reads and puts back only the keys
// it switched, and the grown ones stay the user's.
TEST_F(UserStores, KeysSetPastTheCapWhileConnectedKeepNoOtherKeyOnTheCore) {
    user.gsettingsSet("", "mode", "'manual'");
    user.gsettingsSet("http", "host", "'user.proxy'");
    user.gsettingsSet("http", "port", "3128");
    const auto own = services->read("gnome");
    ASSERT_TRUE(own);
    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });
    ASSERT_EQ(user.gsettings("http", "host"), "'127.0.0.1'");

    PlistArray hosts;
    for (std::size_t size = 0; size <= desktopproxy::StoreToolProtocol::maximumAnswerBytes; size += 40)
        hosts.emplace_back("host-" + std::to_string(hosts.size()) + ".example.internal");
    // Each on its own: together they are more than one change takes.
    const PlistDict grown{{"ignore-hosts", hosts},
                          {"socks/host", std::string(desktopproxy::StoreToolProtocol::maximumAnswerBytes, 's')}};
    for (const auto& [key, value] : grown) {
        ASSERT_EQ(services->write("gnome", desktopproxy::StoreChange{{{key, value}}, {}}.toPlist()),
                  std::vector<std::string>{})
            << key;
    }
    ASSERT_FALSE(services->read("gnome")) << "the values are not past the cap";

    onQueue([&] { proxy->restore(); });
    const std::vector<std::string> switched = {"mode",       "http/host",  "http/port",
                                               "https/host", "https/port", "socks/port"};
    EXPECT_EQ(services->readKeys("gnome", switched), own);
    EXPECT_EQ(services->readKeys("gnome", {"ignore-hosts", "socks/host"}),
              (PlistDict{{"ignore-hosts", desktopproxy::StoreToolProtocol::oversized()},
                         {"socks/host", desktopproxy::StoreToolProtocol::oversized()}}));
    EXPECT_FALSE(files::isPresent(journal()));
}

// The largest answer a store may give is switched, journaled and put back: its restore, a level
// deeper in the XML, fits what the tool takes. Short names give the most lines for the bytes. A
// name more and the start fails before anything is written.
TEST_F(UserStores, AnAnswerAtTheCapIsPutBackAndOneAboveItFailsTheStartUntouched) {
    const std::size_t cap = desktopproxy::StoreToolProtocol::maximumAnswerBytes;
    PlistArray hosts;
    auto answerOf = [](const PlistArray& list) { return plist::toXml(PlistDict{{"ignore-hosts", list}}); };
    // Each name takes a line of "\t\t<string>" and "</string>\n" around it.
    for (std::size_t size = answerOf({"h0"}).size(); size <= cap; size += std::to_string(hosts.size()).size() + 21)
        hosts.emplace_back("h" + std::to_string(hosts.size()));
    while (answerOf(hosts).size() <= cap) hosts.emplace_back("h" + std::to_string(hosts.size()));
    const PlistValue extra = hosts.back();
    hosts.pop_back();
    ASSERT_LE(answerOf(hosts).size(), cap);

    auto written = services->write("gnome", desktopproxy::StoreChange{{{"ignore-hosts", hosts}}, {}}.toPlist());
    ASSERT_EQ(written, std::vector<std::string>{});
    const auto before = services->read("gnome");
    ASSERT_TRUE(before);
    ASSERT_EQ(plist::toXml(*before).size(), answerOf(hosts).size());

    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });
    EXPECT_EQ(user.gsettings("", "ignore-hosts"), "@as []");
    onQueue([&] { proxy->restore(); });
    EXPECT_EQ(services->read("gnome"), before);
    EXPECT_FALSE(files::isPresent(journal()));

    hosts.push_back(extra);
    written = services->write("gnome", desktopproxy::StoreChange{{{"ignore-hosts", hosts}}, {}}.toPlist());
    ASSERT_EQ(written, std::vector<std::string>{});
    EXPECT_TRUE(fails([&] { proxy->install(7890, queue, {}); }));
    EXPECT_FALSE(files::isPresent(journal()));
    EXPECT_NE(user.gsettings("", "ignore-hosts"), "@as []");
}

}  // namespace
}  // namespace velora

// The real store tool as the helper runs it, for the desktop user of scripts/desktop-run who is not
// logged in: a GNOME write then runs under a bus of its own (dbus-run-session, its dbus-daemon, the
// tool again, and the dconf service that bus starts). A stand-in for that service, found first in
// the user's own service folder, holds the write while the test looks at the tree.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/UserProxyServices.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/sysconfig/StoreChange.h"
#include "testsupport/Eventually.h"
#include "testsupport/TempRoot.h"
#include "testsupport/desktop/DesktopUser.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plist::PlistArray;
using plist::PlistDict;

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
        fs::copy_file(VELORA_PROXY_STORE_PATH, paths.helperFolder() / UserProxyServices::toolName);
        files::chmod(paths.helperFolder() / UserProxyServices::toolName, 0755);
    }
    void TearDown() override {
        // Whatever a failed run left behind.
        for (pid_t pid : seen) ::kill(pid, SIGKILL);
    }

    // Writes the proxies on a thread of its own and hands back the tool's tree once the service
    // its bus started is there.
    std::future<bool> writeUntilTheServiceStarts(const UserProxyServices& services, const DconfStandIn& standIn) {
        auto write = std::async(std::launch::async, [this, &services] { return services.write("gnome", proxies); });
        EXPECT_TRUE(standIn.waitUntilStarted());
        seen = descendantsOf(::getpid());
        return write;
    }

    // Each marker is a setting only the user should know.
    const PlistDict proxies = sysconfig::StoreChange{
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
    UserProxyServices services(paths, user.uid(), 120s);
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
    UserProxyServices services(paths, user.uid(), 10s);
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

    UserProxyServices services(paths, user.uid());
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

}  // namespace
}  // namespace velora

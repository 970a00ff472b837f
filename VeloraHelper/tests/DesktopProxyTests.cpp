// The system proxy on a real desktop: a fresh test installation of the helper, nothing seeded, and
// the allowed user's login (scripts/desktop-run) whose GNOME proxy settings dconf keeps. The helper
// changes them through its store tool, as the user; GIO's resolver, run as the user, follows them.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VeloraHelper/HelperTexts.h"
#include "VeloraHelper/tests/HelperInstallation.h"
#include "platform/files/Files.h"
#include "platform/socket/ListeningSocket.h"
#include "runtime/UniqueFd.h"
#include "testsupport/Eventually.h"
#include "testsupport/LoopbackPort.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

// Keys of org.gnome.system.proxy and its children, and what the user had set before: every one
// differs from its default, so whatever is not given back shows.
const std::vector<std::pair<std::string, std::string>> keys = {
    {"/mode", "'auto'"},
    {"/autoconfig-url", "'http://pac.example/proxy.pac'"},
    {"/ignore-hosts", "['localhost', '*.corp.example']"},
    {"http/host", "'proxy.corp.example'"},
    {"http/port", "3128"},
    {"https/host", "'secure.corp.example'"},
    {"https/port", "8443"},
    {"socks/host", "'socks.corp.example'"},
    {"socks/port", "1080"},
};

std::pair<std::string, std::string> split(const std::string& path) {
    auto slash = path.find('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
}

class DesktopProxy : public ::testing::Test {
public:
    void SetUp() override {
        installation = std::make_unique<HelperInstallation>();
        installation->scriptCore({});
        user = &installation->desktopUser();
        user->logIn();
        for (const auto& [path, value] : keys) {
            auto [child, key] = split(path);
            user->gsettingsSet(child, key, value);
        }
        serve();
    }

    void serve() {
        installation->startDaemon();
        ASSERT_TRUE(installation->waitUntilServing()) << installation->daemonOutput();
    }

    std::vector<std::pair<std::string, std::string>> settings() const {
        std::vector<std::pair<std::string, std::string>> now;
        for (const auto& [path, value] : keys) {
            auto [child, key] = split(path);
            now.emplace_back(path, user->gsettings(child, key));
        }
        return now;
    }

    std::unique_ptr<HelperInstallation> installation;
    DesktopUser* user = nullptr;
};

TEST_F(DesktopProxy, ProxyModeReachesTheUsersProgramsAndEveryWayOfEndingGivesBackTheSettingsExactly) {
    struct Case {
        const char* name;
        std::function<void(DesktopProxy&, std::unique_ptr<HelperClient>&)> end;
    };
    const Case cases[] = {
        {"stop", [](DesktopProxy&, auto& client) { EXPECT_EQ(client->stop(), answer(true, "")); }},
        {"client killed", [](DesktopProxy&, auto& client) { client->kill(); }},
        {"helper killed and started again",
         [](DesktopProxy& test, auto&) {
             test.installation->signalDaemon(SIGKILL);
             EXPECT_EQ(test.installation->waitForDaemonExit(), -SIGKILL);
             EXPECT_EQ(test.user->gsettings("", "mode"), "'manual'");
             test.serve();
         }},
        // The recovery at the next boot, before anyone logs in: written without the user's bus.
        {"helper killed, started again while the user is logged out",
         [](DesktopProxy& test, auto&) {
             test.installation->signalDaemon(SIGKILL);
             EXPECT_EQ(test.installation->waitForDaemonExit(), -SIGKILL);
             test.user->logOut();
             test.serve();
             ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(test.installation->journal()); }, 20s));
             test.user->logIn();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!installation) SetUp();
        const auto before = settings();
        ASSERT_EQ(before, keys);
        auto client = installation->client();
        const int port = freeLoopbackPort();
        ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));

        const std::string proxy = "'127.0.0.1'";
        EXPECT_EQ(user->gsettings("", "mode"), "'manual'");
        for (const char* kind : {"http", "https", "socks"}) {
            EXPECT_EQ(user->gsettings(kind, "host"), proxy) << kind;
            EXPECT_EQ(user->gsettings(kind, "port"), std::to_string(port)) << kind;
        }
        EXPECT_EQ(user->gsettings("", "ignore-hosts"), "@as []");
        EXPECT_EQ(user->resolveProxy("http://example.com/"), "http://127.0.0.1:" + std::to_string(port));

        c.end(*this, client);
        EXPECT_TRUE(eventually([&] { return settings() == before; }, 20s));
        EXPECT_FALSE(std::filesystem::exists(installation->journal()));
        client.reset();
        installation.reset();
    }
}

// A restore counts only once the user's settings are back: while dconf cannot take the write, or
// the user's configuration cannot be seen, the stop answers the failure and the journal stays; the
// next start after that puts the settings back.
TEST_F(DesktopProxy, ARestoreThatCannotReachTheUsersSettingsFailsAndIsDoneLater) {
    struct Case {
        const char* name;
        std::function<void(DesktopProxy&)> lose;
        std::function<void(DesktopProxy&)> mend;
    };
    const Case cases[] = {
        {"session bus daemon gone, its socket still there", [](DesktopProxy& test) { test.user->busDaemonDies(); },
         [](DesktopProxy& test) {
             test.user->logOut();
             test.user->logIn();
         }},
        {"home folder that cannot be read",
         [](DesktopProxy& test) { std::filesystem::permissions(test.user->home(), std::filesystem::perms::none); },
         [](DesktopProxy& test) {
             std::filesystem::permissions(test.user->home(), std::filesystem::perms::owner_all);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!installation) SetUp();
        const auto before = settings();
        auto client = installation->client();
        const int port = freeLoopbackPort();
        ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));

        c.lose(*this);
        EXPECT_EQ(client->stop(), answer(false, HelperTexts::restore));
        EXPECT_TRUE(std::filesystem::exists(installation->journal()));
        c.mend(*this);
        EXPECT_EQ(user->gsettings("", "mode"), "'manual'");
        EXPECT_EQ(user->gsettings("http", "port"), std::to_string(port));

        EXPECT_EQ(installation->waitForDaemonExit(), 1);
        serve();
        // Put back by the daemon's first job, while it serves.
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(installation->journal()); }, 20s));
        EXPECT_EQ(settings(), before);
        client.reset();
        installation.reset();
    }
}

// A fresh machine where the user has no session bus yet: the settings are still written (they apply
// at login), and the proxy-mode start succeeds.
TEST_F(DesktopProxy, AStartWhileTheUserIsLoggedOutStillSwitchesTheirSettings) {
    user->logOut();
    auto client = installation->client();
    const int port = freeLoopbackPort();
    ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));
    user->logIn();
    EXPECT_EQ(user->gsettings("", "mode"), "'manual'");
    EXPECT_EQ(user->gsettings("socks", "port"), std::to_string(port));
    EXPECT_EQ(client->stop(), answer(true, ""));
    EXPECT_EQ(settings(), keys);
}

// The user's session bus takes connections and never answers, so the store tool, which runs as the
// user, hangs in its write: the deadline's kill ends it (the helper may signal a process of another
// user), and with it its connection to the bus.
TEST(HungSessionBus, TheDeadlineEndsTheStoreToolThatRunsAsTheUser) {
    HelperInstallation installation;
    installation.scriptCore({});
    // The user's GNOME settings are there; the login they were written in has ended.
    installation.addServices(false);
    DesktopUser& user = installation.desktopUser();
    user.logOut();
    const UniqueFd bus = socket::listenAt((user.runtimeFolder() / "bus").string(), user.uid(), 0600, 16);
    // Long enough for a sanitized tool on a loaded machine to start, change user and reach the bus.
    installation.startDaemon({"--store-deadline-ms", "6000", "--kill-grace-ms", "300"});
    ASSERT_TRUE(installation.waitUntilServing()) << installation.daemonOutput();

    auto client = installation.client();
    EXPECT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(false, HelperTexts::systemProxy));
    // Every tool that reached the bus by then has its connection closed within the kill's grace.
    std::vector<UniqueFd> connections;
    for (pollfd waiting{bus.get(), POLLIN, 0}; ::poll(&waiting, 1, 0) == 1; waiting.revents = 0)
        connections.emplace_back(::accept4(bus.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ASSERT_FALSE(connections.empty()) << "no store tool reached the user's bus";
    for (const auto& connection : connections) {
        EXPECT_TRUE(eventually(
            [&] {
                // What the tool said to the bus is read past; its end reads as nothing more.
                char buffer[256];
                ssize_t got = 0;
                while ((got = ::read(connection.get(), buffer, sizeof buffer)) > 0) {
                }
                return got == 0;
            },
            10s))
            << "a store tool outlived the deadline's kill";
    }
}

}  // namespace
}  // namespace velora::testing

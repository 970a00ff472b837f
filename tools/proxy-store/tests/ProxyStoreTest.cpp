// The store tool as the helper runs it: as root, told which user to become. Runs under
// scripts/desktop-run, whose mount namespace has the desktop user and a group file of its own.
#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktopproxy/StoreToolProtocol.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "runtime/UniqueFd.h"
#include "testsupport/ChildBody.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempRoot.h"
#include "testsupport/desktop/DesktopUser.h"
#include "tools/proxy-store/UserSession.h"

namespace velora::proxystore {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t uid = 4242;
constexpr gid_t extraGroup = 4343;

std::string userName() {
    const char* name = std::getenv("DESKTOP_RUN_USER");
    if (!name) throw std::runtime_error("run under scripts/desktop-run as root");
    return name;
}

fs::path passwdHome() {
    struct passwd* entry = ::getpwnam(userName().c_str());
    if (!entry) throw std::runtime_error("no desktop user");
    return entry->pw_dir;
}

// Runs `body` with `arguments` in a forked child that stays root, and hands back what it reports
// (what it writes to descriptor 3).
std::string reportOfRootChild(const testing::ChildBody& body, testing::ChildBody::Arguments arguments = {}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    auto program = body.program(std::move(arguments));
    program.descriptors.emplace_back(3, writeEnd.get());
    testing::ForkedChild child(0, 0, program);
    writeEnd.reset();
    // A report is far smaller than the pipe holds: the child never waits for this read.
    EXPECT_TRUE(child.wait(30s).succeeded());
    std::string report;
    char buffer[1024];
    for (ssize_t got; (got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) report.append(buffer, got);
    return report;
}

int sendReport(const std::string& text) {
    return ::write(3, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

// A listener standing in for a session bus: it takes every connection and closes it at once, so a
// client gives up without waiting, and counts them.
class BusStandIn {
public:
    BusStandIn(const fs::path& path, uid_t owner) {
        socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_.get(), 16) != 0)
            throw std::runtime_error("cannot listen at " + path.string());
        files::chmod(path, 0777);
        files::chown(path, owner, owner);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd entry{socket_.get(), POLLIN, 0};
                if (::poll(&entry, 1, 20) <= 0) continue;
                UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (connection) ++connections_;
            }
        });
    }
    ~BusStandIn() {
        stop_ = true;
        thread_.join();
    }

    int connections() const { return connections_; }

private:
    UniqueFd socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Becomes the user (the system root is the argument) and reports who it is then, and whether
// any way back to root is left.
const testing::ChildBody becomeUserReport(
    "proxy-store.become-user", [](const testing::ChildBody::Arguments& arguments) {
        const fs::path systemRoot = arguments.at(0);
        auto user = lookUpUser(uid);
        if (!user || !becomeUser(*user)) return sendReport("refused");
        enterUserEnvironment(*user, systemRoot);
        std::ostringstream out;
        uid_t ids[3];
        gid_t groupIds[3];
        ::getresuid(&ids[0], &ids[1], &ids[2]);
        ::getresgid(&groupIds[0], &groupIds[1], &groupIds[2]);
        out << "uids " << ids[0] << " " << ids[1] << " " << ids[2] << "\n";
        out << "gids " << groupIds[0] << " " << groupIds[1] << " " << groupIds[2] << "\n";
        std::vector<gid_t> groups(64);
        groups.resize(std::max(0, ::getgroups(static_cast<int>(groups.size()), groups.data())));
        std::sort(groups.begin(), groups.end());
        out << "groups";
        for (gid_t group : groups) out << " " << group;
        out << "\nHOME " << environmentValue("HOME") << "\nUSER " << environmentValue("USER") << "\n";
        // Every way back to root is closed, capabilities included.
        const gid_t rootGroup = 0;
        const bool regained = ::setuid(0) == 0 || ::setresuid(-1, 0, -1) == 0 || ::setgid(0) == 0 ||
                              ::setgroups(1, &rootGroup) == 0 || ::seteuid(0) == 0;
        out << "root " << (regained ? "regained" : "out of reach") << "\n";
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("CapPrm:") || line.starts_with("CapEff:")) out << line << "\n";
        return sendReport(out.str());
    });

// Tries to become root by the tool's own way of becoming a user.
const testing::ChildBody becomeRoot("proxy-store.become-root", [](const testing::ChildBody::Arguments&) {
    return sendReport(becomeUser(UserAccount{0, 0, "root", "/root"}) ? "became root" : "refused");
});

// Becomes the user (the system root is the argument) and reports whether it took the session bus
// in the user's runtime folder, and the environment it set.
const testing::ChildBody busOfUserReport("proxy-store.bus-of-user", [](const testing::ChildBody::Arguments& arguments) {
    auto user = lookUpUser(uid);
    if (!user || !becomeUser(*user)) return sendReport("refused");
    const bool taken = enterUserEnvironment(*user, arguments.at(0));
    return sendReport(std::string(taken ? "taken" : "not taken") + "\n" + environmentValue("DBUS_SESSION_BUS_ADDRESS") +
                      "\n" + environmentValue("XDG_RUNTIME_DIR"));
});

// As the user: listens on the bus at the address given for KIO's reparse signal and says on
// descriptor 3 once it listens; exits with the number of signals heard, at most the count given,
// or after 30 s.
const testing::ChildBody listenForReparse(
    "proxy-store.listen-for-reparse", [](const testing::ChildBody::Arguments& arguments) -> int {
        const std::string& address = arguments.at(0);
        const int writes = std::stoi(arguments.at(1));
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* connection =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!connection) return 100;
        int seen = 0;
        g_dbus_connection_signal_subscribe(
            connection, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer count) {
                ++*static_cast<int*>(count);
            },
            &seen, nullptr);
        // The bus answers in order: once this is back, the match rule is in place.
        GVariant* id = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!id) return 101;
        g_variant_unref(id);
        if (::write(3, "r", 1) != 1) return 102;
        bool late = false;
        GSource* limit = g_timeout_source_new_seconds(30);
        g_source_set_callback(
            limit,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(limit, context);
        while (seen < writes && !late) g_main_context_iteration(context, TRUE);
        return seen;
    });

class ProxyStoreTool : public ::testing::Test {
protected:
    void SetUp() override {
        files::mkdir(root.path() / "bin", 0755);
        fs::copy_file(VELORA_PROXY_STORE_PATH, tool());
        files::chmod(tool(), 0755);
        files::mkdir(runtimeFolder(), 0755, true);
        files::chmod(runtimeFolder(), 0700);
        files::chown(runtimeFolder(), uid, uid);
        const auto config = passwdHome() / ".config";
        if (!files::isPresent(config)) {
            files::mkdir(config, 0700);
            files::chown(config, uid, uid);
        }
    }

    fs::path tool() const { return root.path() / "bin/VeloraProxyStore"; }
    fs::path runtimeFolder() const { return root.path() / "run/user" / std::to_string(uid); }
    fs::path bus() const { return runtimeFolder() / "bus"; }

    // As the helper runs it: as root, the proxies to write on its standard input, nothing of the
    // caller's environment.
    testing::ProcessResult run(uid_t user, std::vector<std::string> arguments, std::string input = "") const {
        std::vector<std::string> argv = {tool().string(), "--uid", std::to_string(user), "--system-root",
                                         root.path().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing::runProcess(
            argv,
            {.timeout = 30s, .input = std::move(input), .environment = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    }

    // A change of the store's own keys that turns its HTTP proxy on at host:port.
    static std::string proxies(const std::string& store, const std::string& host, int port) {
        plist::PlistDict set =
            store == "gnome"
                ? plist::PlistDict{{"mode", "manual"}, {"http/host", host}, {"http/port", port}}
                : plist::PlistDict{{"ProxyType", "1"}, {"httpProxy", "http://" + host + " " + std::to_string(port)}};
        return plist::toXml(plist::PlistDict{{"set", set}, {"reset", plist::PlistArray{}}});
    }

    // The HTTP proxy of a store as the tool reads it back: "host:port", or why not.
    std::string httpProxyOf(const std::string& store) const {
        auto read = run(uid, {"read", store});
        if (!read.succeeded()) return "(read failed: " + read.err + ")";
        auto value = plist::parse(toBytes(read.out), 1 << 20);
        const auto* values = value.as<plist::PlistDict>();
        if (store == "kde") {
            const auto* proxy =
                values && values->contains("httpProxy") ? values->at("httpProxy").as<std::string>() : nullptr;
            if (!proxy || !proxy->starts_with("http://")) return "(no HTTP proxy)";
            std::string text = proxy->substr(7);
            text[text.rfind(' ')] = ':';
            return text;
        }
        if (!values || !values->contains("http/host")) return "(no HTTP proxy)";
        const auto* host = values->at("http/host").as<std::string>();
        const auto* port = values->at("http/port").as<std::int64_t>();
        return (host ? *host : "?") + ":" + (port ? std::to_string(*port) : "?");
    }

    testing::TempRoot root;
};

TEST_F(ProxyStoreTool, BecomesTheUserForGoodWithTheirGroupsAndTheHomeOfTheirPasswdEntry) {
    // The user is in a group of their own and one more; the test itself has another HOME.
    const char* scratch = std::getenv("DESKTOP_RUN_SCRATCH");
    ASSERT_NE(scratch, nullptr);
    std::ofstream(fs::path(scratch) / "group", std::ios::app)
        << "velora-extra:x:" << extraGroup << ":" << userName() << "\n";
    ASSERT_NE(environmentValue("HOME"), passwdHome().string());

    const std::string report = reportOfRootChild(becomeUserReport, {root.path()});
    EXPECT_EQ(report,
              "uids 4242 4242 4242\n"
              "gids 4242 4242 4242\n"
              "groups 4242 4343\n"
              "HOME " +
                  passwdHome().string() + "\n" + "USER " + userName() + "\n" +
                  "root out of reach\n"
                  "CapPrm:\t0000000000000000\n"
                  "CapEff:\t0000000000000000\n");

    // The tool itself writes as the user, into the home of the passwd entry.
    ASSERT_TRUE(run(uid, {"write", "kde"}, proxies("kde", "10.9.8.7", 8080)).succeeded());
    auto written = files::lstat(passwdHome() / ".config/kioslaverc");
    EXPECT_EQ(written.uid, uid);
    EXPECT_EQ(written.gid, uid);
    EXPECT_EQ(httpProxyOf("kde"), "10.9.8.7:8080");
}

TEST_F(ProxyStoreTool, RefusesRootAndAUidWithoutAPasswdEntry) {
    const uid_t unknown = 4243;
    ASSERT_EQ(::getpwuid(unknown), nullptr);
    EXPECT_FALSE(lookUpUser(unknown).has_value());
    EXPECT_EQ(reportOfRootChild(becomeRoot), "refused");

    struct Case {
        uid_t user;
        int status;
    };
    for (const auto& c : {Case{0, 2}, Case{unknown, 1}}) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(run(c.user, {"write", "kde"}, proxies("kde", "10.9.8.7", 8080)).exitCode, c.status);
        EXPECT_EQ(run(c.user, {"read", "kde"}).exitCode, c.status);
    }
    EXPECT_FALSE(files::isPresent(passwdHome() / ".config/kioslaverc"));
}

// What the user's runtime folder holds at "bus" decides whether the tool takes it as the user's
// session bus: only a socket that belongs to the user.
TEST_F(ProxyStoreTool, OnlyASocketOfTheUserIsTakenForTheirSessionBus) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& bus, const fs::path& elsewhere)> make;
        bool taken;
    };
    const Case cases[] = {
        {"socket of the user", [](const fs::path& bus, const fs::path&) { BusStandIn(bus, uid); }, true},
        {"socket of root", [](const fs::path& bus, const fs::path&) { BusStandIn(bus, 0); }, false},
        {"link to a socket of the user",
         [](const fs::path& bus, const fs::path& elsewhere) {
             BusStandIn(elsewhere, uid);
             fs::create_symlink(elsewhere, bus);
         },
         false},
        {"file of the user",
         [](const fs::path& bus, const fs::path&) {
             files::createEmptyFile(bus, 0600);
             files::chown(bus, uid, uid);
         },
         false},
        {"nothing", [](const fs::path&, const fs::path&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(bus(), ignored);
        fs::remove(runtimeFolder() / "elsewhere", ignored);
        // The stand-in's socket file stays after it closes, which is all this check looks at.
        c.make(bus(), runtimeFolder() / "elsewhere");
        const std::string report = reportOfRootChild(busOfUserReport, {root.path()});
        // The caller's own bus (desktop-run gives the test one) never passes through.
        EXPECT_EQ(report, c.taken ? "taken\nunix:path=" + bus().string() + "\n" + runtimeFolder().string()
                                  : "not taken\n(unset)\n(unset)");
    }
}

// The tool with a listener at the user's bus path: it connects only when the socket is the user's;
// otherwise a GNOME write still lands, through a bus of the tool's own.
TEST_F(ProxyStoreTool, ASocketThatIsNotTheUsersIsNeverConnectedToAndTheWriteGoesThroughABusOfItsOwn) {
    {
        BusStandIn usersBus(bus(), uid);
        EXPECT_TRUE(run(uid, {"write", "kde"}, proxies("kde", "10.0.0.1", 3128)).succeeded());
        EXPECT_GE(usersBus.connections(), 1);
    }
    struct Case {
        const char* name;
        uid_t owner;
        bool linked;
    };
    int port = 8000;
    for (const auto& c : {Case{"socket of root", 0, false}, Case{"link to a socket of the user", uid, true}}) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(bus(), ignored);
        fs::remove(runtimeFolder() / "elsewhere", ignored);
        BusStandIn standIn(c.linked ? runtimeFolder() / "elsewhere" : bus(), c.owner);
        if (c.linked) fs::create_symlink(runtimeFolder() / "elsewhere", bus());
        ++port;
        auto kde = run(uid, {"write", "kde"}, proxies("kde", "10.0.0.2", port));
        EXPECT_TRUE(kde.succeeded()) << kde.err;
        auto gnome = run(uid, {"write", "gnome"}, proxies("gnome", "10.0.0.3", port));
        EXPECT_TRUE(gnome.succeeded()) << gnome.err;
        EXPECT_EQ(standIn.connections(), 0);
        EXPECT_EQ(httpProxyOf("kde"), "10.0.0.2:" + std::to_string(port));
        EXPECT_EQ(httpProxyOf("gnome"), "10.0.0.3:" + std::to_string(port));
        EXPECT_EQ(standIn.connections(), 0);
    }
}

// What is not a dictionary of proxies within the limit is refused with the reason, and the store
// keeps what it had; nothing of the settings is taken from the command line.
TEST_F(ProxyStoreTool, ProxiesThatAreNotADictionaryWithinTheLimitAreRefusedAndChangeNothing) {
    ASSERT_TRUE(run(uid, {"write", "kde"}, proxies("kde", "10.9.8.7", 8080)).succeeded());
    // Exactly one byte too many, all of which the tool reads before it refuses.
    std::string tooMuch = proxies("kde", "10.0.0.1", 3128);
    tooMuch.resize(desktopproxy::StoreToolProtocol::maximumRequestBytes + 1, ' ');
    std::string withNul = proxies("kde", "10.0.0.1", 3128);
    withNul.insert(withNul.find("10.0.0.1") + 8, 1, '\0');
    struct Case {
        const char* name;
        std::string input;
        const char* reason;
    };
    const Case cases[] = {
        {"nothing", "", "not a property list"},
        {"text", "httpProxy=10.0.0.1", "not a property list"},
        {"an array", plist::toXml(plist::PlistArray{"10.0.0.1"}), "not a dictionary"},
        {"a NUL inside a string", withNul, "not a property list"},
        {"too much", tooMuch, "exceed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(uid, {"write", "kde"}, c.input);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
    EXPECT_EQ(run(uid, {"write", "kde", proxies("kde", "10.0.0.1", 3128)}).exitCode, 2);
    EXPECT_EQ(httpProxyOf("kde"), "10.9.8.7:8080");
}

// A change the store refuses as a whole is written key by key: the keys it took are written, and
// the answer names the others.
TEST_F(ProxyStoreTool, AKeyTheStoreRefusesKeepsNoOtherFromBeingWrittenAndIsNamed) {
    const auto change = plist::toXml(plist::PlistDict{
        {"set", plist::PlistDict{{"ProxyType", "1"}, {"httpProxy", "http://10.0.0.1 3128"}, {"NoProxyFor", "a\nb"}}},
        {"reset", plist::PlistArray{}}});
    auto written = run(uid, {"write", "kde"}, change);
    ASSERT_TRUE(written.succeeded()) << written.err;
    EXPECT_EQ(plist::parse(toBytes(written.out)), plist::PlistValue(plist::PlistArray{"NoProxyFor"}));
    EXPECT_EQ(httpProxyOf("kde"), "10.0.0.1:3128");

    written = run(uid, {"write", "kde"}, proxies("kde", "10.0.0.2", 8080));
    ASSERT_TRUE(written.succeeded()) << written.err;
    EXPECT_EQ(plist::parse(toBytes(written.out)), plist::PlistValue(plist::PlistArray{}));
}

// The tool reads kioslaverc as the user reads it: through the user's own link, and not at all when
// the user may not read it (a file a "sudo" edit left to root), which is a failure, never an empty
// store.
TEST_F(ProxyStoreTool, KioslavercIsReadAsTheUserReadsItThroughTheirLinkOrNotAtAll) {
    const auto config = passwdHome() / ".config";
    const auto dotfiles = passwdHome() / "dotfiles";
    files::mkdir(dotfiles, 0700);
    files::chown(dotfiles, uid, uid);
    files::writeAtomic(dotfiles / "kioslaverc", toBytes("[Proxy Settings]\nProxyType=0\n"), 0600);
    files::chown(dotfiles / "kioslaverc", uid, uid);
    fs::create_symlink("../dotfiles/kioslaverc", config / "kioslaverc");
    ::lchown((config / "kioslaverc").c_str(), uid, uid);

    ASSERT_TRUE(run(uid, {"write", "kde"}, proxies("kde", "10.9.8.7", 8080)).succeeded());
    EXPECT_TRUE(fs::is_symlink(config / "kioslaverc"));
    EXPECT_EQ(httpProxyOf("kde"), "10.9.8.7:8080");
    EXPECT_EQ(files::lstat(dotfiles / "kioslaverc").uid, uid);

    fs::remove(config / "kioslaverc");
    files::writeAtomic(config / "kioslaverc", toBytes("[Proxy Settings]\nProxyType=1\n"), 0600);
    auto read = run(uid, {"read", "kde"});
    EXPECT_EQ(read.exitCode, 1);
    EXPECT_EQ(read.out, "");
    fs::remove(config / "kioslaverc");
    fs::remove_all(dotfiles);
}

// KIO reads its proxy settings again only when told so over the session bus. The tool ends right
// after its write, so the signal must be out before it ends: a listener sees one for every write.
TEST_F(ProxyStoreTool, EveryKdeWriteHasToldKioToReparseBeforeTheToolEnded) {
    testing::DesktopUser desktop(root.path());
    desktop.logIn();
    constexpr int writes = 3;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
    const std::string address = "unix:path=" + bus().string();
    testing::ForkedChild listener(uid, uid, [&] {
        auto program = listenForReparse.program({address, std::to_string(writes)});
        program.descriptors.emplace_back(3, readyWrite.get());
        return program;
    }());
    readyWrite.reset();
    pollfd entry{readyRead.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 30'000), 1) << "the listener did not get onto the bus";

    for (int n = 0; n < writes; ++n) {
        auto written = run(uid, {"write", "kde"}, proxies("kde", "10.0.0.1", 3128 + n));
        ASSERT_TRUE(written.succeeded()) << written.err;
    }
    auto heard = listener.wait(60s);
    EXPECT_EQ(heard.exitCode, writes);
}

}  // namespace
}  // namespace velora::proxystore

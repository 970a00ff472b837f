#pragma once

#include "VeloraHelper/tests/CallLimits.h"
#include "platform/desktopproxy/DesktopProxySettings.h"
#include "platform/plist/PlistValue.h"
#include "platform/process/PipeReader.h"
#include "platform/process/Process.h"
#include "runtime/Bytes.h"
#include "runtime/UniqueFd.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/TempRoot.h"
#include "testsupport/desktop/DesktopUser.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velora::plist {
// Readable property-list values in test failures.
void PrintTo(const PlistValue& value, std::ostream* out);
}  // namespace velora::plist

namespace velora::testing {

inline constexpr uid_t allowedUID = 4242;
inline constexpr uid_t strangerUID = 65534;

enum class Transport { xpc, legacy };

// One answer of the daemon as a client saw it; `failure` is set when the call itself failed.
struct ClientAnswer {
    bool value = false;
    std::string message;
    std::optional<std::string> failure;

    bool operator==(const ClientAnswer&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ClientAnswer& answer);
ClientAnswer answer(bool value, std::string message);

// A real client process: a forked child of another user running the test client program, which
// keeps one connection to the daemon and makes the calls it is told to make.
class HelperClient {
public:
    HelperClient(uid_t uid, const std::filesystem::path& program, std::vector<std::string> arguments);
    ~HelperClient();

    ClientAnswer start(const Bytes& configuration);
    ClientAnswer stop();
    ClientAnswer status();
    void connect();
    // Opens one more connection that sends only a frame header announcing `length` bytes and then
    // stays silent: (true, "read") once the daemon took the header, (false, "closed") when it closed
    // the connection instead.
    ClientAnswer announce(std::uint32_t length);
    // Closes the connection (the daemon sees its end) and keeps the process.
    void close();
    // Ends the client process abruptly.
    void kill();

private:
    ClientAnswer send(const std::string& line, std::chrono::milliseconds timeout = driverLimit);

    UniqueFd socket_;
    std::unique_ptr<ForkedChild> child_;
    std::string buffered_;
};

// A temporary system root with the helper installed by the installation script (helper folder,
// policy file, helper and stand-in core executables, service unit), network services, and the
// daemon run from it.
class HelperInstallation {
public:
    explicit HelperInstallation(Transport transport = Transport::xpc);
    ~HelperInstallation();

    Transport transport() const { return transport_; }
    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path helperFolder() const;
    std::filesystem::path serviceUnit() const;
    std::filesystem::path socketFolder() const;
    std::filesystem::path runRoot() const;
    std::filesystem::path journal() const;
    std::filesystem::path endpoint() const;
    std::filesystem::path core() const;
    std::filesystem::path clientProgram() const;

    // The requirement texts of the signed test client and of an installed executable.
    static std::string requirementOf(const std::filesystem::path& executable);

    void writePolicy(const plist::PlistValue& policy, mode_t mode = 0644, uid_t owner = 0);
    plist::PlistDict defaultPolicy() const;

    // The stand-in core's script for the next starts (kept in the run root).
    void scriptCore(const nlohmann::json& script);
    // Sends `signal` to the core started last; false when it has no known process id.
    bool signalCore(int signal) const;

    // Installs `program` in place of the proxy store tool, as the installer would have.
    void replaceStoreTool(const std::filesystem::path& program);

    // Daemon life. `extra` options go after the test installation's own. A daemon still running
    // from before is killed first; every daemon is killed when the thread that started it ends,
    // the test process's end included, so none outlives its test.
    void startDaemon(std::vector<std::string> extra = {});
    // Waits for the daemon's endpoint; false when the daemon ended first.
    bool waitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The daemon's exit code, -signal for a signal death, or nullopt at the time limit.
    std::optional<int> waitForDaemonExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void signalDaemon(int signal);
    bool daemonRunning() const;
    pid_t daemonPid() const { return daemon_ ? daemon_->processIdentifier() : 0; }
    // Whatever the daemon wrote to its standard error (it must write nothing).
    std::string daemonOutput();

    std::unique_ptr<HelperClient> client(uid_t uid = allowedUID);
    std::unique_ptr<HelperClient> unsignedClient();

    // Network services: the desktop user's proxy stores (the test runs under scripts/desktop-run).
    // The user logs in; "gnome" holds the user's own proxies, "kde" (with `kde`) none.
    void addServices(bool kde = true);
    // Creates the user's KDE store, with no proxy, while the daemon may be running.
    void addKdeStore();
    DesktopUser& desktopUser();
    // A store's proxies as the installed store tool reads them (run as root, whatever the test
    // process acts as at the moment); nullopt when it cannot be read.
    std::optional<plist::PlistValue> proxiesOf(const std::string& store) const;
    static desktopproxy::DesktopProxySettings userSettings();
    static plist::PlistDict userProxies();
    // The proxies of a store with nothing set.
    static plist::PlistDict noProxies();
    // The store's HTTP, HTTPS and SOCKS proxies are all 127.0.0.1 at `port`.
    bool pointsAt(const std::string& store, std::int64_t port) const;
    // Holds the proxy preferences lock as another program would; invalid when it is taken.
    UniqueFd holdProxyLock() const;

    std::vector<std::string> startFolders() const;
    std::vector<std::string> logLines() const;
    // The daemon's resident memory, from /proc.
    std::size_t daemonResidentBytes() const;

private:
    std::vector<std::string> clientArguments() const;

    Transport transport_;
    TempRoot root_;
    std::shared_ptr<process::Process> daemon_;
    std::shared_ptr<std::promise<int>> daemonEnded_;
    std::shared_future<int> daemonExit_;
    std::shared_ptr<struct OutputBuffer> output_;
    std::optional<process::PipeReader> outputReader_;
    std::unique_ptr<DesktopUser> desktop_;
};

// The proxies of one of the desktop user's stores ("gnome", "kde") under a test installation's
// root, as its installed store tool reads them; nullopt when they cannot be read. Runs the tool as
// root, also while the calling process acts as the desktop user (its saved id being root).
std::optional<plist::PlistDict> desktopUserProxies(const std::filesystem::path& systemRoot,
                                                   const std::string& store = "gnome");

// Configurations the policy accepts.
Bytes proxyConfiguration(int port);
Bytes tunnelConfiguration(int port);
// A proxy configuration whose DNS servers are a watched "node-udp" resolver (9.9.9.9) and a second
// server tagged `secondTag`.
Bytes watchedResolverConfiguration(int port, const std::string& secondTag);

}  // namespace velora::testing

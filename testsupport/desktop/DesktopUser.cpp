#include "testsupport/desktop/DesktopUser.h"

#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/files/Files.h"
#include "platform/process/Process.h"
#include "testsupport/Eventually.h"

namespace velora::testing {

DesktopUser::DesktopUser(std::filesystem::path systemRoot) : root_(std::move(systemRoot)) {
    const char* name = std::getenv("DESKTOP_RUN_USER");
    struct passwd* entry = name ? ::getpwnam(name) : nullptr;
    if (!entry) throw std::runtime_error("no desktop user: run the test under scripts/desktop-run as root");
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    home_ = entry->pw_dir;
}

DesktopUser::~DesktopUser() {
    logOut();
}

std::filesystem::path DesktopUser::runtimeFolder() const {
    return root_ / "run/user" / std::to_string(uid_);
}

void DesktopUser::logIn() {
    if (loggedIn()) return;
    files::mkdir(runtimeFolder().parent_path(), 0755, true);
    if (!files::isPresent(runtimeFolder())) files::mkdir(runtimeFolder(), 0700);
    files::chown(runtimeFolder(), uid_, gid_);
    const auto socket = runtimeFolder() / "bus";
    // The bus ends with the thread that logs in, the test process's end included, however the test
    // ends; the services it started (dconf) end with their bus.
    bus_ = process::Process::make(
        "/usr/bin/setpriv", {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--init-groups",
                             "--pdeathsig=KILL", "--", "/usr/bin/env", "-i", "HOME=" + home_.string(),
                             "XDG_RUNTIME_DIR=" + runtimeFolder().string(), "PATH=/usr/bin:/bin", "dbus-daemon",
                             "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()});
    bus_->launch();
    if (!eventually([&] { return files::isPresent(socket); }, std::chrono::seconds(20)))
        throw std::runtime_error("the user's session bus did not start");
}

void DesktopUser::logOut() {
    if (!bus_) return;
    bus_->terminate();
    eventually([&] { return !bus_->isRunning(); }, std::chrono::seconds(20));
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove(runtimeFolder() / "bus", ignored);
}

void DesktopUser::busDaemonDies() {
    if (!bus_) return;
    bus_->kill();
    eventually([&] { return !bus_->isRunning(); }, std::chrono::seconds(20));
}

bool DesktopUser::loggedIn() const {
    return bus_ && bus_->isRunning();
}

std::vector<std::string> DesktopUser::asUser(const std::vector<std::string>& argv, bool withBus) const {
    std::vector<std::string> full = {"setpriv",
                                     "--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_),
                                     "--init-groups",
                                     "--",
                                     "/usr/bin/env",
                                     "-i",
                                     "HOME=" + home_.string(),
                                     "PATH=/usr/bin:/bin",
                                     "XDG_CURRENT_DESKTOP=GNOME"};
    if (withBus) {
        full.push_back("XDG_RUNTIME_DIR=" + runtimeFolder().string());
        full.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtimeFolder() / "bus").string());
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

ProcessResult DesktopUser::run(const std::vector<std::string>& argv) const {
    return runProcess(asUser(argv, loggedIn()), {.timeout = std::chrono::seconds(30)});
}

std::string DesktopUser::gsettings(const std::string& child, const std::string& key) const {
    std::string schema = "org.gnome.system.proxy" + (child.empty() ? "" : "." + child);
    auto result = run({"gsettings", "get", schema, key});
    if (!result.succeeded()) throw std::runtime_error("gsettings get failed: " + result.err);
    return result.out.substr(0, result.out.find_last_not_of('\n') + 1);
}

void DesktopUser::gsettingsSet(const std::string& child, const std::string& key, const std::string& value) const {
    std::string schema = "org.gnome.system.proxy" + (child.empty() ? "" : "." + child);
    std::vector<std::string> argv = {"gsettings", "set", schema, key, value};
    // Without a login, the way the product writes then: on a bus of its own.
    if (!loggedIn()) argv.insert(argv.begin(), {"dbus-run-session", "--"});
    auto result = run(argv);
    if (!result.succeeded()) throw std::runtime_error("gsettings set failed: " + result.err);
}

std::string DesktopUser::resolveProxy(const std::string& url) const {
    // The user may not reach the build tree (a checkout in a private folder): run a copy below the
    // system root, which the user's session already reaches.
    const auto tool = root_ / "proxy-resolve";
    std::filesystem::copy_file(PROXY_RESOLVE_PATH, tool, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    auto result = run({"env", "GIO_USE_PROXY_RESOLVER=gnome", tool.string(), url});
    if (!result.succeeded()) throw std::runtime_error("proxy resolver failed: " + result.err);
    return result.out.substr(0, result.out.find_last_not_of('\n') + 1);
}

}  // namespace velora::testing

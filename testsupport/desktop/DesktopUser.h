#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"

namespace velora::process {
class Process;
}

namespace velora::testing {

// The desktop user that scripts/desktop-run adds in its mount namespace, and a login of theirs
// below a system root: the user's session bus at <root>/run/user/<uid>/bus, owned by the user,
// with dconf started on it on demand, as a desktop login gives one. Logging out ends the bus.
class DesktopUser {
public:
    // Throws when the test does not run under scripts/desktop-run as root.
    explicit DesktopUser(std::filesystem::path systemRoot);
    ~DesktopUser();
    DesktopUser(const DesktopUser&) = delete;
    DesktopUser& operator=(const DesktopUser&) = delete;

    uid_t uid() const { return uid_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path runtimeFolder() const;

    void logIn();
    void logOut();
    // The login's bus daemon ends at once and leaves its socket file, as a crashed one does:
    // connecting to it is refused. logOut() then takes the file away.
    void busDaemonDies();
    bool loggedIn() const;

    // Runs a program as the user, in the login when there is one (else without any bus).
    ProcessResult run(const std::vector<std::string>& argv) const;

    // `gsettings get` of a key of org.gnome.system.proxy (child "" or "http", "https", "socks").
    std::string gsettings(const std::string& child, const std::string& key) const;
    void gsettingsSet(const std::string& child, const std::string& key, const std::string& value) const;
    // What GIO's proxy resolver gives the user's programs for `url`, as "scheme://host:port" or
    // "direct://".
    std::string resolveProxy(const std::string& url) const;

private:
    std::vector<std::string> asUser(const std::vector<std::string>& argv, bool withBus) const;

    std::filesystem::path root_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::filesystem::path home_;
    std::shared_ptr<process::Process> bus_;
};

}  // namespace velora::testing

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velora::proxystore {

// One user as this program becomes them: identity and home from the user's passwd entry.
struct UserAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::filesystem::path home;
};

std::optional<UserAccount> lookUpUser(uid_t uid);

// Drops every privilege for good: supplementary groups, then real, effective and saved group and
// user ids. False when any step fails or root could be regained afterwards. Without root, only
// running as that user already passes.
bool becomeUser(const UserAccount& user);

// Replaces the environment with the user's own: HOME, USER, LOGNAME, a system PATH and, when the
// user's runtime folder below the system root holds a session bus socket that belongs to the user,
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS. True when that bus is there.
bool enterUserEnvironment(const UserAccount& user, const std::filesystem::path& systemRoot);

}  // namespace velora::proxystore

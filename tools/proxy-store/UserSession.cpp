/*
 * Takes a process from root to one ordinary user in three steps: the passwd lookup yields the
 * account, the identity switch uses its ids and name, and the environment step rebuilds the
 * variables from it.
 */
#include "UserSession.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/files/Files.h"

namespace velora::proxystore {

std::optional<UserAccount> lookUpUser(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // Doubles the buffer while the entry does not fit: from 16384 bytes, six doublings reach 1
    // MiB, where the last try is made.
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
    // The entry's strings point into the local buffer, so they are copied out before it goes.
    return UserAccount{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir};
}

bool becomeUser(const UserAccount& user) {
    if (::geteuid() != 0) return ::getuid() == user.uid && ::geteuid() == user.uid;
    if (user.uid == 0) return false;
    // Groups come first: once the user ids are dropped, the process may no longer change them.
    if (::initgroups(user.name.c_str(), user.gid) != 0) return false;
    if (::setresgid(user.gid, user.gid, user.gid) != 0) return false;
    if (::setresuid(user.uid, user.uid, user.uid) != 0) return false;
    uid_t real = 0, effective = 0, saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0 || real != user.uid || effective != user.uid || saved != user.uid)
        return false;
    return ::setuid(0) != 0;
}

bool enterUserEnvironment(const UserAccount& user, const std::filesystem::path& systemRoot) {
    ::clearenv();
    ::setenv("HOME", user.home.c_str(), 1);
    ::setenv("USER", user.name.c_str(), 1);
    ::setenv("LOGNAME", user.name.c_str(), 1);
    ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    const auto runtime = files::resolve(systemRoot, "/run/user/" + std::to_string(user.uid));
    const auto bus = runtime / "bus";
    struct stat info {};
    // lstat does not follow links, so even a link to the user's own socket fails here; HOME, USER,
    // LOGNAME and PATH stay set.
    if (::lstat(bus.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != user.uid) return false;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
    return true;
}

}  // namespace velora::proxystore

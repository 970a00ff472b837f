#include "platform/netconfig/ResolvedFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files/Files.h"
#include "platform/netconfig/ResolvConf.h"
#include "runtime/UniqueFd.h"

namespace velora::netconfig {
namespace {

constexpr const char* path = "run/systemd/resolve/resolv.conf";
// Generous, as for /etc/resolv.conf: resolved lists every server and search domain it holds.
constexpr std::size_t maximumSize = 1024 * 1024;

}  // namespace

ResolvedFile ResolvedFile::read(const std::filesystem::path& systemRoot, std::optional<uid_t> resolvedUser) {
    const UniqueFd root(::open(systemRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return {State::unreadable, {}};
    // resolved replaces the file itself, never with a link: a link on the way is someone else's.
    const UniqueFd fd = files::openInRoot(root.get(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY, files::RootLinks::refuse);
    if (!fd) return {errno == ENOENT ? State::absent : errno == ELOOP ? State::untrusted : State::unreadable, {}};
    try {
        const auto info = files::fstat(fd.get());
        if (!info.isRegular()) return {State::unreadable, {}};
        const bool ownerTrusted = info.uid == 0 || (resolvedUser && info.uid == *resolvedUser);
        if (!ownerTrusted || (info.mode & (S_IWGRP | S_IWOTH)) != 0) return {State::untrusted, {}};
        return {State::read, ResolvConf::nameServers(toString(files::readAll(fd.get(), maximumSize)))};
    } catch (const std::system_error&) {
        return {State::unreadable, {}};
    }
}

std::optional<uid_t> ResolvedFile::resolvedUser() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r("systemd-resolve", &entry, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
}

}  // namespace velora::netconfig

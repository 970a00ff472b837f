#include "platform/netconfig/ResolvedFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files/Files.h"
#include "platform/netconfig/ResolvConf.h"
#include "runtime/UniqueFd.h"

namespace velora::netconfig {
namespace {

// resolved's folder below the root, one folder at a time, each checked before the next is opened.
constexpr const char* folderWay[] = {"run", "systemd", "resolve"};
constexpr const char* fileName = "resolv.conf";
constexpr const char* linkStates = "netif";
// Generous, as for /etc/resolv.conf: resolved lists every server and search domain it holds.
constexpr std::size_t maximumSize = 1024 * 1024;
// A link's state is a few settings; resolved keeps one for each link it was given settings for.
constexpr std::size_t maximumLinkStateSize = 64 * 1024;
constexpr int maximumLinkStates = 4096;

bool trusted(const files::FileInfo& info, std::optional<uid_t> resolvedUser) {
    const bool ownerTrusted = info.uid == 0 || (resolvedUser && info.uid == *resolvedUser);
    return ownerTrusted && (info.mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Below the folder, as resolved leaves it: a link on the way is someone else's.
UniqueFd openBelow(int folder, const char* name, int flags) {
    return files::openInRoot(folder, name, flags | O_NONBLOCK | O_NOCTTY, files::RootLinks::refuse);
}

// resolved's folder, when it and every folder on the way to it from the root are as trusted as its
// files: else someone else could have put another folder, with files of root's, in its place.
struct Folder {
    UniqueFd fd;
    ResolvedFile::State state = ResolvedFile::State::read;
};

Folder resolvedFolder(int root, std::optional<uid_t> resolvedUser) {
    Folder folder;
    int at = root;
    for (const char* name : folderWay) {
        folder.fd = openBelow(at, name, O_RDONLY | O_DIRECTORY);
        if (!folder.fd) {
            folder.state = errno == ENOENT || errno == ENOTDIR ? ResolvedFile::State::absent
                           : errno == ELOOP                    ? ResolvedFile::State::untrusted
                                                               : ResolvedFile::State::unreadable;
            return folder;
        }
        try {
            if (!trusted(files::fstat(folder.fd.get()), resolvedUser)) {
                folder.state = ResolvedFile::State::untrusted;
                folder.fd.reset();
                return folder;
            }
        } catch (const std::system_error&) {
            folder.state = ResolvedFile::State::unreadable;
            folder.fd.reset();
            return folder;
        }
        at = folder.fd.get();
    }
    return folder;
}

// One server of a "SERVERS=" line: an address, with a port ("1.2.3.4:53", "[fd00::1]:53"), an
// interface ("fe80::1%2") and a name ("#dns.example") when it has them.
std::optional<IPAddress> serverOf(std::string_view word) {
    word = word.substr(0, word.find('#'));
    if (word.starts_with('[')) {
        const auto end = word.find(']');
        if (end == word.npos) return std::nullopt;
        word = word.substr(1, end - 1);
    } else if (std::ranges::count(word, ':') == 1) {
        word = word.substr(0, word.find(':'));
    }
    return IPAddress::parse(word.substr(0, word.find('%')));
}

std::vector<IPAddress> linkStateServers(std::string_view text) {
    std::vector<IPAddress> servers;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("SERVERS=")) continue;
        line.remove_prefix(8);
        for (std::size_t word = 0; word < line.size();) {
            const auto space = std::min(line.find_first_of(" \t", word), line.size());
            if (auto server = serverOf(line.substr(word, space - word))) servers.push_back(*server);
            word = space + 1;
        }
    }
    return servers;
}

// The servers of every link's state that resolved wrote; false when one of them, or their folder,
// is left unread: not as resolved leaves it, or too big or not a file, which resolved never writes.
bool readLinkStates(int resolved, std::optional<uid_t> resolvedUser, std::vector<IPAddress>& servers) {
    UniqueFd folder = openBelow(resolved, linkStates, O_RDONLY | O_DIRECTORY);
    if (!folder) return errno != ELOOP;
    try {
        if (!trusted(files::fstat(folder.get()), resolvedUser)) return false;
    } catch (const std::system_error&) {
        return true;
    }
    DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 3));
    if (!listing) return true;
    bool all = true;
    int seen = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        // resolved names each by its link's index; anything else is its temporary file, or not its.
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (++seen > maximumLinkStates) break;
        const UniqueFd fd(
            ::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            // One removed since the listing is gone, not unread.
            all = all && errno == ENOENT;
            continue;
        }
        try {
            const auto info = files::fstat(fd.get());
            if (!info.isRegular() || !trusted(info, resolvedUser)) {
                all = false;
                continue;
            }
            const auto held = linkStateServers(toString(files::readAll(fd.get(), maximumLinkStateSize)));
            servers.insert(servers.end(), held.begin(), held.end());
        } catch (const std::system_error&) {
            all = false;
        }
    }
    ::closedir(listing);
    return all;
}

}  // namespace

ResolvedFile ResolvedFile::read(const std::filesystem::path& systemRoot, std::optional<uid_t> resolvedUser) {
    const UniqueFd root(::open(systemRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return {State::unreadable, {}};
    ResolvedFile file;
    const Folder folder = resolvedFolder(root.get(), resolvedUser);
    if (!folder.fd) {
        file.state = folder.state;
        // Nothing in a folder someone else could have replaced is read, the links' states neither.
        file.folderUntrusted = file.linkStateUntrusted = folder.state == State::untrusted;
        return file;
    }
    file.linkStateUntrusted = !readLinkStates(folder.fd.get(), resolvedUser, file.servers);
    // resolved replaces the file itself, never with a link: a link on the way is someone else's.
    const UniqueFd fd = openBelow(folder.fd.get(), fileName, O_RDONLY);
    if (!fd) {
        file.state = errno == ENOENT ? State::absent : errno == ELOOP ? State::untrusted : State::unreadable;
        return file;
    }
    try {
        const auto info = files::fstat(fd.get());
        if (!info.isRegular()) {
            file.state = State::unreadable;
        } else if (!trusted(info, resolvedUser)) {
            file.state = State::untrusted;
        } else {
            file.state = State::read;
            const auto held = ResolvConf::nameServers(toString(files::readAll(fd.get(), maximumSize)));
            file.servers.insert(file.servers.begin(), held.begin(), held.end());
        }
    } catch (const std::system_error&) {
        file.state = State::unreadable;
    }
    return file;
}

std::optional<uid_t> ResolvedFile::resolvedUser(const std::filesystem::path& systemRoot) {
    std::string users;
    try {
        users = toString(files::readAllInRoot(systemRoot, "/etc/passwd", maximumSize));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (users.empty()) return std::nullopt;
    const std::unique_ptr<FILE, int (*)(FILE*)> file(::fmemopen(users.data(), users.size(), "r"), &std::fclose);
    if (!file) return std::nullopt;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    while (::fgetpwent_r(file.get(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        if (std::string_view(found->pw_name) == "systemd-resolve") return found->pw_uid;
    return std::nullopt;
}

}  // namespace velora::netconfig

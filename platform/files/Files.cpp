/*
 * Wraps POSIX file calls and maps the names used by the code to places below a system root.
 * resolve picks a table row and, for a user row, gets the folder from userBaseFolder; systemRootOf
 * runs the mapping backwards. The two atomic writers differ in how they make the temporary beside
 * the target, then share replaceWithTemporary for the write, flush and rename. createEmptyFile may
 * leave a time attribute, which creationTime reads when the file system reports no birth time.
 */
#include "platform/files/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace velora::files {
namespace {

// Where the file system keeps no birth time, the creation time lives in this attribute (decimal
// nanoseconds since the epoch). A rename within the file system keeps it, as it keeps a birth time.
constexpr const char* creationAttribute = "user.velora.created";

// Deeper trees than this are not ours to remove; the limit keeps the recursion bounded.
constexpr int maximumTreeDepth = 64;

[[noreturn]] void fail(int error, std::string_view operation, const Path& path) {
    throw std::system_error(error, std::generic_category(), std::string(operation) + " " + path.string());
}

[[noreturn]] void failErrno(std::string_view operation, const Path& path) {
    // errno is copied into the argument here, before fail builds its message, because the
    // allocations there could change it.
    fail(errno, operation, path);
}

FileType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    if (S_ISLNK(mode)) return FileType::symlink;
    return FileType::other;
}

FileInfo infoOf(const struct stat& st) {
    FileInfo info;
    info.type = typeOf(st.st_mode);
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    // The mask drops the file type bits, which typeOf has already read: 0100644 becomes 0644.
    info.mode = st.st_mode & 07777;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return info;
}

void writeAll(int fd, ByteView bytes, const Path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno("write", path);
        }
        // write may take fewer bytes than asked, so the view moves past what was taken and the
        // loop offers the rest; an interrupted call is simply repeated.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

// Flushing a file does not flush its directory entry. Without this step a crash could undo a
// rename that had already been reported as done.
void syncFolder(const Path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) failErrno("open", folder);
    if (::fsync(dir.get()) != 0) failErrno("fsync", folder);
}

Clock::time_point fromNanoseconds(std::int64_t ns) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

bool hasBirthTime(int fd) {
    struct statx stx {};
    // statx succeeds even where no birth time is kept and then leaves the bit out of stx_mask, so
    // both the result and the mask count.
    return ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) != 0;
}

void recordCreationTime(int fd) {
    if (hasBirthTime(fd)) return;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::string text = std::to_string(now);
    // Best effort: a file system without user attributes simply has no creation time.
    (void)::fsetxattr(fd, creationAttribute, text.data(), text.size(), 0);
}

// Removes one entry depth first, working from folder descriptors so that a renamed parent cannot
// redirect it. Failures do not stop the walk: only the first is kept in `first`, so a later
// ENOTEMPTY of a parent does not hide the cause below it. An entry that has already vanished
// counts as removed.
void removeEntry(int dirfd, const std::string& name, const Path& shown, int depth, std::error_code& first) {
    auto note = [&](int error) {
        if (!first) first = std::error_code(error, std::generic_category());
    };
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) note(errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // The entry given to removeTree has depth 0, so folders at depths 0 to 63 are entered and
        // one at depth 64 is noted as ELOOP and left in place.
        if (depth >= maximumTreeDepth) {
            note(ELOOP);
            return;
        }
        // O_NOFOLLOW makes the open fail if a link took the folder's place after the look above,
        // so the walk cannot leave the tree.
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            note(errno);
            return;
        }
        // On success the stream owns fd and closedir closes it; only the failure path closes it
        // directly. The children use fd as their parent, so the stream stays open until they are
        // done.
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            note(errno);
            ::close(fd);
            return;
        }
        // The names are gathered before anything is removed, since what readdir returns for a
        // folder that changes during the scan is not fully specified.
        std::vector<std::string> children;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view child = entry->d_name;
            if (child != "." && child != "..") children.emplace_back(child);
        }
        for (const auto& child : children) removeEntry(fd, child, shown / child, depth + 1, first);
        ::closedir(dir);
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
        note(errno);
    }
}

std::string_view withoutLeadingSlashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

// A name as the table compares it: "~/..." as it is, an absolute path without its leading slashes.
std::string_view comparable(std::string_view name) {
    return name.starts_with("~/") ? name : withoutLeadingSlashes(name);
}

Path belowRoot(const Path& systemRoot, std::string_view absolute) {
    // Appending an absolute path with / would replace the left side: "/r" / "/etc" is "/etc". With
    // the slashes gone the result is "/r/etc".
    return systemRoot / Path(withoutLeadingSlashes(absolute));
}

// $HOME when it names a folder; the password database only when it does not.
std::string homeFolder() {
    if (const char* fromEnvironment = std::getenv("HOME"); fromEnvironment != nullptr && fromEnvironment[0] == '/')
        return fromEnvironment;
    // The strings of `entry` point into this buffer, so it must live until pw_dir has been copied
    // into the returned string.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    throw std::system_error(ENOENT, std::generic_category(), "no home folder");
}

}  // namespace

// Scans the whole table and keeps the longest matching row, so the order of rows does not matter.
// With root "/r", the helper's xpc.sock matches both the folder row and its own; its own is longer
// and gives "/r/run/tesmora/xpc.sock". Another file in that folder, say "a", has only the folder
// row and gives "/r/usr/local/libexec/tesmora/a".
Path resolve(const Path& systemRoot, std::string_view name) {
    name = comparable(name);
    const Location* row = nullptr;
    std::string_view rest;
    for (const auto& candidate : locationTable()) {
        const std::string_view rowName = comparable(candidate.name);
        if (!name.starts_with(rowName)) continue;
        const std::string_view tail = name.substr(rowName.size());
        // A row name ending in "vpnhelper" must not take "vpnhelper2": the tail "2" is neither
        // empty nor starts with a slash.
        if (!tail.empty() && tail.front() != '/') continue;  // whole components only
        if (row != nullptr && comparable(row->name).size() >= rowName.size()) continue;
        row = &candidate;
        rest = withoutLeadingSlashes(tail);
    }
    Path found;
    if (row != nullptr) {
        found = row->base == Location::Base::system ? belowRoot(systemRoot, row->path)
                                                    : userBaseFolder(systemRoot, row->base) / Path(row->path);
    } else if (name.starts_with("~/")) {
        // Every file of the user's has its row: one without would land in the home folder itself.
        throw std::invalid_argument("no location for " + std::string(name));
    } else {
        found = systemRoot;
        // comparable has already removed the leading slashes, so the join below stays under
        // systemRoot.
        rest = name;
    }
    // Joining an empty path would add a trailing slash, turning a file's path into "file/".
    return rest.empty() ? found : found / Path(rest);
}

// The system root goes in front of user folders too: with root "/r", HOME "/home/u" and no
// XDG_CONFIG_HOME, configHome is "/r/home/u/.config". The home folder is looked up only when the
// variable gives no absolute path.
Path userBaseFolder(const Path& systemRoot, Location::Base base) {
    struct Setting {
        const char* variable;
        const char* fallback;
    };
    Setting setting{};
    switch (base) {
        case Location::Base::system:
            return systemRoot;
        case Location::Base::configHome:
            setting = {"XDG_CONFIG_HOME", ".config"};
            break;
        case Location::Base::dataHome:
            setting = {"XDG_DATA_HOME", ".local/share"};
            break;
        case Location::Base::cacheHome:
            setting = {"XDG_CACHE_HOME", ".cache"};
            break;
        case Location::Base::stateHome:
            setting = {"XDG_STATE_HOME", ".local/state"};
            break;
    }
    // A relative value is not a base folder and is ignored, as the base directories say.
    if (const char* configured = std::getenv(setting.variable); configured != nullptr && configured[0] == '/')
        return belowRoot(systemRoot, configured);
    return belowRoot(systemRoot, homeFolder()) / setting.fallback;
}

// Resolves the name against "/" and cuts the result off the end of `path`: "/r/etc/x" for "/etc/x"
// leaves "/r", and "/etc/x" itself leaves nothing, which means "/". User names are refused because
// their place depends on the environment.
std::optional<Path> systemRootOf(const Path& path, std::string_view name) {
    if (name.starts_with("~/")) return std::nullopt;
    const std::string installed = resolve("/", name).lexically_normal().string();
    const std::string actual = path.lexically_normal().string();
    // `installed` starts with a slash, so a match begins at a component boundary: "/r/myetc/x"
    // does not end with "/etc/x".
    if (!actual.ends_with(installed)) return std::nullopt;
    const std::string root = actual.substr(0, actual.size() - installed.size());
    if (root.empty()) return Path("/");
    if (root.front() != '/') return std::nullopt;
    return Path(root);
}

bool isProtectedFolder(const Path& path) {
    try {
        const auto info = lstatIfPresent(path);
        return info && info->isDirectory() && info->isRootOwnedAndProtected();
    } catch (const std::system_error&) {
        // A folder that cannot be examined, for instance for lack of search permission, counts as
        // not protected.
        return false;
    }
}

FileInfo lstat(const Path& path) {
    struct stat st {};
    // The leading :: selects the system call; the bare name would find this namespace's own
    // function.
    if (::lstat(path.c_str(), &st) != 0) failErrno("lstat", path);
    return infoOf(st);
}

FileInfo fstat(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno, "fstat", "fd " + std::to_string(fd));
    return infoOf(st);
}

std::optional<FileInfo> lstatIfPresent(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        failErrno("lstat", path);
    }
    return infoOf(st);
}

bool isPresent(const Path& path) {
    return lstatIfPresent(path).has_value();
}

UniqueFd open(const Path& path, int flags, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) failErrno("open", path);
    return fd;
}

UniqueFd openAt(int dirfd, const std::string& name, int flags, mode_t mode) {
    UniqueFd fd(::openat(dirfd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) failErrno("openat", name);
    return fd;
}

UniqueFd openDirectory(const Path& path) {
    return open(path, O_RDONLY | O_DIRECTORY);
}

UniqueFd openDirectoryAt(int dirfd, const std::string& name) {
    return openAt(dirfd, name, O_RDONLY | O_DIRECTORY);
}

void mkdir(const Path& path, mode_t mode, bool parents) {
    if (parents) {
        Path parent = path.parent_path();
        // Missing parents are made from the top down with the same mode as the target. The
        // comparison with `path` ends the recursion at "/", which is its own parent.
        if (!parent.empty() && parent != path && !isPresent(parent)) mkdir(parent, mode, true);
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // The entry may have been there before or have been made by another process meanwhile.
        // lstat is used, so a link to a folder is ENOTDIR; returning here skips the chmod and
        // keeps an existing folder's mode.
        if (parents && errno == EEXIST) {
            if (lstat(path).isDirectory()) return;
            fail(ENOTDIR, "mkdir", path);
        }
        failErrno("mkdir", path);
    }
    // The umask may have cleared bits in the call above: 0775 under umask 022 arrives as 0755, and
    // this sets it back to 0775.
    chmod(path, mode);
}

void mkdirAt(int dirfd, const std::string& name, mode_t mode) {
    if (::mkdirat(dirfd, name.c_str(), mode) != 0) failErrno("mkdirat", name);
    if (::fchmodat(dirfd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) failErrno("chmod", name);
}

void chmod(const Path& path, mode_t mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) failErrno("chmod", path);
}

void chown(const Path& path, uid_t uid, gid_t gid) {
    if (::fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) failErrno("chown", path);
}

void unlink(const Path& path) {
    if (::unlink(path.c_str()) != 0) failErrno("unlink", path);
}

void renamePath(const Path& from, const Path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) failErrno("rename", from);
}

void removeTree(int dirfd, const std::string& name) {
    std::error_code first;
    removeEntry(dirfd, name, name, 0, first);
    if (first) throw std::system_error(first, "remove " + name);
}

namespace {

// Writes and syncs the temporary, renames it over `path` and syncs the folder; a failure removes
// the temporary and leaves `path` as it was.
void replaceWithTemporary(UniqueFd fd, const Path& temporary, const Path& path, ByteView bytes) {
    try {
        writeAll(fd.get(), bytes, temporary);
        // The contents must be on disk before the rename; otherwise a crash could leave the new
        // name pointing at an incomplete file.
        if (::fsync(fd.get()) != 0) failErrno("fsync", temporary);
        fd.reset();
        renamePath(temporary, path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // This stands outside the try because the temporary name is gone after the rename. A failure
    // here throws although the new contents are already at `path`.
    syncFolder(path.parent_path().empty() ? Path(".") : path.parent_path());
}

}  // namespace

void writeAtomic(const Path& path, ByteView bytes, mode_t mode) {
    Path folder = path.parent_path().empty() ? Path(".") : path.parent_path();
    // The temporary lies in the target's folder because rename does not work across file systems.
    // For "/a/b.txt" the pattern is "/a/.b.txt.XXXXXX", and mkostemp writes the chosen name back
    // into it.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) failErrno("create temporary for", path);
    const Path temporary = pattern;
    if (::fchmod(fd.get(), mode) != 0) {
        // unlink may overwrite errno, so the fchmod error is kept and put back for failErrno.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        failErrno("chmod", temporary);
    }
    replaceWithTemporary(std::move(fd), temporary, path, bytes);
}

void writeAtomicDefaultMode(const Path& path, ByteView bytes) {
    Path folder = path.parent_path().empty() ? Path(".") : path.parent_path();
    // mkostemp would make the temporary 0600; this one takes 0666 through the umask.
    std::random_device random;
    UniqueFd fd;
    Path temporary;
    // O_EXCL guarantees a new file. Only a name already taken is worth another draw, up to 100 in
    // all; another error ends the loop at once with errno still telling why.
    for (int attempt = 0; !fd && attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        temporary = folder / ("." + path.filename().string() + suffix);
        fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) failErrno("create temporary for", path);
    replaceWithTemporary(std::move(fd), temporary, path, bytes);
}

void createEmptyFile(const Path& path, mode_t mode) {
    UniqueFd fd = open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    // The mode given to open passes through the umask; this sets it exactly, on the descriptor and
    // so on the very file just created.
    if (::fchmod(fd.get(), mode) != 0) failErrno("chmod", path);
    recordCreationTime(fd.get());
}

void appendLine(const Path& path, ByteView line) {
    // Without O_CREAT a missing file is ENOENT. O_APPEND moves to the current end at each write,
    // so other appenders' lines are not overwritten.
    UniqueFd fd = open(path, O_WRONLY | O_APPEND);
    writeAll(fd.get(), line, path);
}

Bytes readAll(const Path& path, std::size_t maxBytes) {
    // Non-blocking, so that a FIFO put in the file's place fails the type check instead of waiting
    // for a writer.
    UniqueFd fd = open(path, O_RDONLY | O_NONBLOCK);
    // The check is made on the open descriptor, so the file examined is the one read even if the
    // path is replaced in between.
    if (!fstat(fd.get()).isRegular()) fail(EINVAL, "read (not a regular file)", path);
    try {
        return readAll(fd.get(), maxBytes);
    } catch (const std::system_error& e) {
        // The descriptor overload knows only a number; this throws the same errno again with the
        // path in the message.
        fail(e.code().value(), "read", path);
    }
}

Bytes readAll(int fd, std::size_t maxBytes) {
    Bytes bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "read", "fd " + std::to_string(fd));
        }
        if (n == 0) return bytes;
        // Tested before the chunk is added, so the result never grows past the limit. With
        // maxBytes 10, a file of 10 bytes passes and one of 11 fails.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) fail(EFBIG, "read", "fd " + std::to_string(fd));
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

Bytes readAllInRoot(const Path& systemRoot, std::string_view name, std::size_t maxBytes) {
    // Serves the error messages only; the open below goes through openInRoot, which keeps links
    // inside the root.
    const Path full = systemRoot / Path(name).relative_path();
    UniqueFd root = openDirectory(systemRoot);
    UniqueFd fd = openInRoot(root.get(), name, O_RDONLY | O_NONBLOCK);
    if (!fd) failErrno("open", full);
    if (!fstat(fd.get()).isRegular()) fail(EINVAL, "read (not a regular file)", full);
    try {
        return readAll(fd.get(), maxBytes);
    } catch (const std::system_error& e) {
        fail(e.code().value(), "read", full);
    }
}

std::optional<Clock::time_point> creationTime(const Path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
    if ((stx.stx_mask & STATX_BTIME) != 0) {
        return fromNanoseconds(static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 + stx.stx_btime.tv_nsec);
    }
    char text[32];
    ssize_t n = ::lgetxattr(path.c_str(), creationAttribute, text, sizeof text);
    // Covers a missing attribute, an empty one and one too long for the buffer, which lgetxattr
    // reports as an error.
    if (n <= 0) return std::nullopt;
    std::int64_t ns = 0;
    auto [end, error] = std::from_chars(text, text + n, ns);
    // The whole text must be a number that fits: "12x" stops before its end and gives nullopt, not
    // 12.
    if (error != std::errc() || end != text + n) return std::nullopt;
    return fromNanoseconds(ns);
}

}  // namespace velora::files

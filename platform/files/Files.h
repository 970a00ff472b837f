#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/FileInfo.h"
#include "platform/files/Location.h"
#include "runtime/Bytes.h"
#include "runtime/UniqueFd.h"

// File work done the careful way: descriptors close-on-exec from creation, links never followed
// where a check is made, whole-file writes atomic. Every failure is a std::system_error carrying the
// errno of the call that failed and the path it was about.
namespace velora::files {

using Path = std::filesystem::path;
using Clock = std::chrono::system_clock;

inline constexpr mode_t ownerOnlyFolderMode = 0700;
inline constexpr mode_t ownerOnlyFileMode = 0600;

// Where a name the code uses lies below a system root, by the table of locations (Location.h). A
// name in no row of it is an absolute path kept as it is: resolve("/r", "/etc/x") == "/r/etc/x".
// A "~/" name lies in the user's folders: throws std::invalid_argument when no row holds it, and
// std::system_error (ENOENT) when the user has no home folder.
Path resolve(const Path& systemRoot, std::string_view name);

// One of the user's base folders below a system root: its XDG variable when that holds an absolute
// path, else its default in the home folder ($HOME when absolute, else the password database's).
Path userBaseFolder(const Path& systemRoot, Location::Base base);

// The system root below which the system name `name` resolves to `path` (the inverse of resolve);
// nullopt when `path` is not where that name lies below any root.
std::optional<Path> systemRootOf(const Path& path, std::string_view name);

// A real folder (a link is not) owned by root that neither group nor others may write; false when
// nothing is there.
bool isProtectedFolder(const Path& path);

FileInfo lstat(const Path& path);
FileInfo fstat(int fd);
// nullopt when nothing is at the path (ENOENT, ENOTDIR); other failures throw.
std::optional<FileInfo> lstatIfPresent(const Path& path);
// Something (a link counts) is at the path.
bool isPresent(const Path& path);

// O_CLOEXEC and O_NOFOLLOW are always added: the last component is never a link.
UniqueFd open(const Path& path, int flags, mode_t mode = 0);
UniqueFd openAt(int dirfd, const std::string& name, int flags, mode_t mode = 0);
UniqueFd openDirectory(const Path& path);
UniqueFd openDirectoryAt(int dirfd, const std::string& name);

// The mode is set exactly (the umask does not apply). Without parents an existing entry is an
// error; with parents, existing folders along the way are kept as they are.
void mkdir(const Path& path, mode_t mode, bool parents = false);
void mkdirAt(int dirfd, const std::string& name, mode_t mode);

// Neither follows a link at the last component.
void chmod(const Path& path, mode_t mode);
void chown(const Path& path, uid_t uid, gid_t gid);
void unlink(const Path& path);
void renamePath(const Path& from, const Path& to);

// Removes the entry `name` of the folder `dirfd` with everything below it, never following a link
// (a link is removed, not its target). Goes on past failures and throws the first one at the end.
void removeTree(int dirfd, const std::string& name);

// Replaces the file with exactly `bytes` and `mode`: written to a temporary file in the same folder,
// flushed, renamed over the path, then the folder flushed. Readers see the old or the new file whole.
void writeAtomic(const Path& path, ByteView bytes, mode_t mode);

// The same atomic replacement, but the new file gets the process's default mode (0666 through the
// umask) instead of an explicit one.
void writeAtomicDefaultMode(const Path& path, ByteView bytes);

// Creates an empty file with exactly `mode`; fails when something is already there.
void createEmptyFile(const Path& path, mode_t mode);

// Appends `line` (which carries its own line end) to an existing file in one write.
void appendLine(const Path& path, ByteView line);

// The whole regular file, refusing (EFBIG) one longer than maxBytes.
Bytes readAll(const Path& path, std::size_t maxBytes);
Bytes readAll(int fd, std::size_t maxBytes);

// How openInRoot takes the links on the way.
enum class RootLinks {
    follow,  // as a process chrooted at the root would, but never a link of /proc that jumps
    refuse,  // any link on the way fails the open with ELOOP
};

// Opens `name` below the folder `root` the way openat2 with RESOLVE_IN_ROOT and
// RESOLVE_NO_MAGICLINKS (with RootLinks::refuse, RESOLVE_NO_SYMLINKS as well) does: a leading "/" and
// a link's absolute target start at the root, ".." never climbs above it, at most 40 links are
// followed, so nothing outside the root is reached. openat2's EAGAIN (a rename or mount anywhere
// raced a lookup through "..") is asked again, 4 times in all. Where openat2 cannot be called
// (ENOSYS: kernels before 5.6 and seccomp filters that cannot look into its arguments, as systemd's
// for RestrictSUIDSGID=; EPERM: some container runtimes), or still answers EAGAIN, it walks the name
// a component at a time with openat(O_PATH | O_NOFOLLOW), each link read and resolved within the
// root, to the same result and errno. One difference: a tree changed during the walk may give what
// no single moment's tree held (a link put in the last component's place between the look and the
// open is followed or refused as the look would have), where openat2 sees one moment; neither
// leaves the root.
// `flags` as open's, and only these: the access mode, O_APPEND, O_ASYNC, O_CLOEXEC (always added),
// O_DIRECT, O_DIRECTORY, O_DSYNC, O_EXCL, O_NOATIME, O_NOCTTY, O_NONBLOCK, O_SYNC, O_TRUNC, and
// O_PATH with at most O_DIRECTORY (as openat2 has it); others, among them O_CREAT, O_TMPFILE and
// O_NOFOLLOW (RootLinks says that), and a name holding a nul fail with EINVAL; a name of PATH_MAX
// bytes or more with ENAMETOOLONG. Gives an invalid descriptor with errno set when the open fails.
UniqueFd openInRoot(int root, std::string_view name, int flags, RootLinks links = RootLinks::follow);

// The same for the system file `name` (an absolute path) below `systemRoot`, following links the
// way a process chrooted there would (openInRoot). ENOENT when nothing, or a dangling link, is
// there; the error names the call, the path and the errno's text.
Bytes readAllInRoot(const Path& systemRoot, std::string_view name, std::size_t maxBytes);

// When the file came into being: the file system's birth time, or where it keeps none, the time
// recorded by createEmptyFile. nullopt when neither is known or nothing is at the path.
std::optional<Clock::time_point> creationTime(const Path& path);

}  // namespace velora::files

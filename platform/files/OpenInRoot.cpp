#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "platform/files/WalkInRoot.h"

namespace velora::files {
namespace {

// The kernel's own bound on the links of one lookup.
constexpr int maximumLinks = 40;

UniqueFd failed(int error) {
    errno = error;
    return {};
}

// The components of a path; a trailing "/" becomes a trailing ".", which only a folder satisfies.
void prependComponents(std::deque<std::string>& rest, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (!parts.empty() && path.ends_with('/')) parts.emplace_back(".");
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

// open's flags openInRoot takes: not those that create (O_CREAT, O_TMPFILE) nor O_NOFOLLOW, which
// RootLinks says better.
constexpr int acceptedFlags = O_ACCMODE | O_APPEND | O_ASYNC | O_CLOEXEC | O_DIRECT | O_DIRECTORY | O_DSYNC | O_EXCL |
                              O_NOATIME | O_NOCTTY | O_NONBLOCK | O_PATH | O_SYNC | O_TRUNC;
// openat2 refuses any other flag beside O_PATH.
constexpr int pathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// openat2 answers EAGAIN when a rename or mount anywhere on the system raced a lookup through "..",
// which then cannot be shown to have stayed in the root; asked again, it all but always answers.
constexpr int openat2Attempts = 4;

// The type bits of the file, 0 with errno set when fstat fails.
mode_t typeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_mode & S_IFMT : 0;
}

// ELOOP for a link of /proc that stands for an open file, a process's folder or a namespace rather
// than a name ("/proc/self/fd/3", "/proc/1/root", "/proc/self/ns/net"): its text is absolute or names
// an object ("pipe:[123]"), where /proc's plain links ("self", "mounts") are relative names. 0 for a
// plain link; fstatfs's errno when the link's file system cannot be told.
int magicLinkError(int link, std::string_view text) {
    struct statfs system {};
    if (::fstatfs(link, &system) != 0) return errno;
    const bool magic =
        system.f_type == PROC_SUPER_MAGIC && (text.starts_with('/') || text.find(':') != std::string_view::npos);
    return magic ? ELOOP : 0;
}

}  // namespace

// openat2's RESOLVE_IN_ROOT, one component at a time. The folders walked through are held open, so
// ".." goes back to the folder a component was found in and never above the root, whatever is
// renamed meanwhile.
UniqueFd walkInRoot(int root, std::string_view name, int flags, RootLinks links,
                    const std::function<void()>& beforeLastOpen) {
    std::vector<UniqueFd> folders;
    const auto current = [&] { return folders.empty() ? root : folders.back().get(); };
    std::deque<std::string> rest;
    prependComponents(rest, name);
    if (rest.empty()) rest.emplace_back(".");  // the root itself
    int followed = 0;
    while (!rest.empty()) {
        const std::string part = std::move(rest.front());
        rest.pop_front();
        const bool last = rest.empty();
        if (part == "." || part == "..") {
            if (part == ".." && !folders.empty()) folders.pop_back();
            if (last) return UniqueFd(::openat(current(), ".", flags | O_CLOEXEC));
            continue;
        }
        UniqueFd found(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!found) return {};
        const mode_t type = typeOf(found.get());
        if (type == 0) return {};
        if (type != S_IFLNK && !last) {
            if (type != S_IFDIR) return failed(ENOTDIR);
            folders.push_back(std::move(found));
            continue;
        }
        if (type != S_IFLNK) {
            if (beforeLastOpen) beforeLastOpen();
            // Opened again with the caller's flags, never through a link: one put in the file's place
            // meanwhile opens as the link itself (O_PATH) or fails (ELOOP, or ENOTDIR with O_DIRECTORY),
            // and is then followed or refused as if the look had found it.
            UniqueFd opened(::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
            if (opened) {
                if ((flags & O_PATH) == 0) return opened;
                const mode_t openedType = typeOf(opened.get());
                if (openedType != S_IFLNK) return openedType == 0 ? UniqueFd() : std::move(opened);
                found = std::move(opened);
            } else {
                const int error = errno;
                if (error != ELOOP && error != ENOTDIR) return {};
                found = UniqueFd(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
                if (!found || typeOf(found.get()) != S_IFLNK) return failed(error);
            }
        }
        if (links == RootLinks::refuse || ++followed > maximumLinks) return failed(ELOOP);
        char text[PATH_MAX];
        const ssize_t length = ::readlinkat(found.get(), "", text, sizeof text);
        if (length < 0) return {};
        if (length == 0) return failed(ENOENT);
        if (static_cast<std::size_t>(length) == sizeof text) return failed(ENAMETOOLONG);
        const std::string_view target(text, static_cast<std::size_t>(length));
        if (const int error = magicLinkError(found.get(), target); error != 0) return failed(error);
        if (target.starts_with('/')) folders.clear();
        prependComponents(rest, target);
        // A link to "/" leads to the root itself.
        if (last && rest.empty()) rest.emplace_back(".");
    }
    return failed(ENOENT);
}

UniqueFd openInRoot(int root, std::string_view name, int flags, RootLinks links) {
    if ((flags & ~acceptedFlags) != 0 || ((flags & O_PATH) != 0 && (flags & ~pathFlags) != 0)) return failed(EINVAL);
    if (name.empty()) return failed(ENOENT);
    if (name.size() >= PATH_MAX) return failed(ENAMETOOLONG);
    if (name.find('\0') != std::string_view::npos) return failed(EINVAL);
    const std::string relative(name);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | (links == RootLinks::refuse ? RESOLVE_NO_SYMLINKS : 0);
    for (int attempt = 1;; ++attempt) {
        UniqueFd opened(static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
        if (opened) return opened;
        if (errno == EAGAIN && attempt < openat2Attempts) continue;
        if (errno != ENOSYS && errno != EPERM && errno != EAGAIN) return opened;
        return walkInRoot(root, name, flags, links);
    }
}

}  // namespace velora::files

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
#include <string>
#include <vector>

#include "platform/files/Files.h"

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

// A link of /proc that stands for an open file, a process's folder or a namespace rather than a
// name ("/proc/self/fd/3", "/proc/1/root", "/proc/self/ns/net"): its text is absolute or names an
// object ("pipe:[123]"), where /proc's plain links ("self", "mounts") are relative names.
bool isMagicLink(int link, std::string_view text) {
    struct statfs system {};
    if (::fstatfs(link, &system) != 0) return true;
    return system.f_type == PROC_SUPER_MAGIC && (text.starts_with('/') || text.find(':') != std::string_view::npos);
}

// openat2's RESOLVE_IN_ROOT, one component at a time. The folders walked through are held open, so
// ".." goes back to the folder a component was found in and never above the root, whatever is
// renamed meanwhile.
UniqueFd walkInRoot(int root, std::string_view name, int flags, RootLinks links) {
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
        struct stat status {};
        if (::fstat(found.get(), &status) != 0) return {};
        if (S_ISLNK(status.st_mode)) {
            if (links == RootLinks::refuse || ++followed > maximumLinks) return failed(ELOOP);
            char text[PATH_MAX];
            const ssize_t length = ::readlinkat(found.get(), "", text, sizeof text);
            if (length < 0) return {};
            if (length == 0) return failed(ENOENT);
            if (static_cast<std::size_t>(length) == sizeof text) return failed(ENAMETOOLONG);
            const std::string_view target(text, static_cast<std::size_t>(length));
            if (isMagicLink(found.get(), target)) return failed(ELOOP);
            if (target.starts_with('/')) folders.clear();
            prependComponents(rest, target);
            // A link to "/" leads to the root itself.
            if (last && rest.empty()) rest.emplace_back(".");
            continue;
        }
        if (!last) {
            if (!S_ISDIR(status.st_mode)) return failed(ENOTDIR);
            folders.push_back(std::move(found));
            continue;
        }
        // Opened again with the caller's flags; a link put in its place meanwhile fails with ELOOP.
        return UniqueFd(::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    }
    return failed(ENOENT);
}

}  // namespace

UniqueFd openInRoot(int root, std::string_view name, int flags, RootLinks links) {
    if ((flags & (O_CREAT | O_NOFOLLOW)) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return failed(EINVAL);
    if (name.empty()) return failed(ENOENT);
    const std::string relative(name);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | (links == RootLinks::refuse ? RESOLVE_NO_SYMLINKS : 0);
    UniqueFd opened(static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
    if (opened || (errno != ENOSYS && errno != EPERM)) return opened;
    return walkInRoot(root, name, flags, links);
}

}  // namespace velora::files

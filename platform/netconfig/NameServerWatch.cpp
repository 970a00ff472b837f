#include "platform/netconfig/NameServerWatch.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

namespace velora::netconfig {
namespace {

namespace fs = std::filesystem;

// Enough to follow every link a resolver would follow.
constexpr int maximumLinks = 40;
constexpr std::uint32_t folderEvents =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

UniqueFd made(int fd, const char* what) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
    return UniqueFd(fd);
}

// The folder `name` (absolute) below the root, resolved as a process chrooted there would.
UniqueFd openFolderInRoot(int root, const fs::path& name) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const std::string relative = name.relative_path().empty() ? "." : name.relative_path().string();
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
}

}  // namespace

NameServerWatch::NameServerWatch(fs::path systemRoot)
    : root_(std::move(systemRoot)),
      poll_(made(::epoll_create1(EPOLL_CLOEXEC), "epoll")),
      files_(made(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), "inotify")),
      announced_(std::make_shared<Announced>()) {
    announced_->fd = made(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
    for (const int fd : {files_.get(), announced_->fd.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
    watchLinks();
    // Watched whether resolved runs now or not: it may start later. The descriptor goes with the
    // last announcement the bus's thread may still be making.
    resolved_ = ResolvedLinks::connectToBus(root_);
    if (resolved_)
        (void)resolved_->watch([announced = announced_](ResolvedLinks::Announcement announcement) {
            if (announcement == ResolvedLinks::Announcement::resolvedCame) announced->resolvedCame = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(announced->fd.get(), &one, sizeof one);
        });
}

void NameServerWatch::watchLinks() {
    names_.clear();
    UniqueFd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return;
    fs::path path = "/etc/resolv.conf";
    for (int hop = 0; hop < maximumLinks; ++hop) {
        fs::path folder = path.parent_path();
        std::string name = path.filename().string();
        UniqueFd opened = openFolderInRoot(root.get(), folder);
        // A folder that is not there yet: its making shows in the nearest one that is.
        while (!opened && folder.has_relative_path()) {
            name = folder.filename().string();
            folder = folder.parent_path();
            opened = openFolderInRoot(root.get(), folder);
        }
        if (!opened) return;
        const std::string magic = "/proc/self/fd/" + std::to_string(opened.get());
        const int watch = ::inotify_add_watch(files_.get(), magic.c_str(), folderEvents);
        if (watch >= 0) names_[watch].insert(name);
        if (folder != path.parent_path()) return;  // the rest of the way is not there
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(opened.get(), name.c_str(), target, sizeof target - 1);
        if (length <= 0) return;  // the file itself, or nothing
        const fs::path next(std::string(target, static_cast<std::size_t>(length)));
        path = (next.is_absolute() ? next : folder / next).lexically_normal();
    }
}

NameServerWatch::Changes NameServerWatch::consume() {
    Changes changes;
    bool changed = false;
    std::uint64_t count = 0;
    // Read before anything is looked at again, so an announcement from now on makes the descriptor
    // readable once more.
    if (::read(announced_->fd.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) changed = true;
    changes.resolvedCame = announced_->resolvedCame.exchange(false);
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(files_.get(), buffer, sizeof buffer);
        if (length <= 0) break;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // A watched folder that went, or events that were lost, may hide any change.
            if (event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
                changed = true;
                continue;
            }
            const auto names = names_.find(event->wd);
            if (event->len > 0 && names != names_.end() && names->second.contains(event->name)) changed = true;
        }
    }
    if (changed) watchLinks();
    changes.servers = changed || changes.resolvedCame;
    return changes;
}

}  // namespace velora::netconfig

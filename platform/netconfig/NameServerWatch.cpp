#include "platform/netconfig/NameServerWatch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <system_error>
#include <utility>

#include "platform/files/Files.h"

namespace velora::netconfig {
namespace {

namespace fs = std::filesystem;

// Enough to follow every link a resolver would follow.
constexpr int maximumLinks = 40;
// A watched name that stands for every name in its folder.
constexpr const char* anyName = "*";
// Of the names in a folder: a folder's own move, or change of owner or mode, shows in the one that
// holds it, which is watched for its name.
constexpr std::uint32_t folderEvents =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;
// Messages taken in at one look: a flood of them must leave the queue to its other work. A look also
// ends after its time (NameServerWatchTiming), whatever it read, reading a few at a time.
constexpr int messagesAtOnce = 256;
constexpr int messagesAtATime = 8;
// Messages at a look that tell of a sender faster than a rest lets through.
constexpr int manyMessages = 64;
// Bytes waiting at a look that tell of a sender faster than a rest lets through: many small messages,
// or a part of a big one, which arrives over many reads. Past a few hundred small ones.
constexpr std::size_t manyBytes = 32 << 10;
// And so many of them taken in within a second crowd the connection however few each look finds:
// the bus passes them on a few at a time as fast as it can while its queue for the connection
// fills. The connection otherwise gets a few messages a second.
constexpr int manyMessagesInASecond = 4096;

UniqueFd made(int fd, const char* what) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
    return UniqueFd(fd);
}

// The folder `name` (absolute) below the root, resolved as a process chrooted there would.
UniqueFd openFolderInRoot(int root, const fs::path& name) {
    const std::string relative = name.relative_path().empty() ? "." : name.relative_path().string();
    return files::openInRoot(root, relative, O_PATH | O_DIRECTORY);
}

// The folder `name` in `folder`, when it is one and not a link.
UniqueFd openFolderAt(int folder, const std::string& name) {
    return UniqueFd(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Errors that tell of a shortage of this process's or the system's descriptors, memory or watches,
// not of the way itself.
bool shortOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC;
}

std::deque<std::string> componentsOf(const fs::path& path) {
    std::deque<std::string> components;
    for (const auto& component : path.relative_path())
        if (!component.empty()) components.push_back(component.string());
    return components;
}

void watchReadable(int poll, int fd, int operation = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(poll, operation, fd, &event) != 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

}  // namespace

NameServerWatch::NameServerWatch(fs::path systemRoot, NameServerWatchTiming timing)
    : root_(std::move(systemRoot)),
      timing_(timing),
      poll_(made(::epoll_create1(EPOLL_CLOEXEC), "epoll")),
      files_(made(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), "inotify")),
      wake_(made(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")),
      lookAgain_(made(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd")) {
    watchReadable(poll_.get(), files_.get());
    watchReadable(poll_.get(), wake_.get());
    watchReadable(poll_.get(), lookAgain_.get());
    watchFiles();
    if (walkedShort_) armLookAgain();
}

NameServerWatch::~NameServerWatch() = default;

NameServerWatch::Bus NameServerWatch::connectBus(ResolvedLinks::Deadline deadline) {
    dropBus();
    auto links = ResolvedLinks::connectToBus(root_, deadline);
    if (!links) return links.error() == SystemBus::Failure::absent ? Bus::absent : Bus::unanswered;
    const int wakeFd = wake_.get();
    auto watched = links->watch(
        [announced = announced_, wakeFd](ResolvedLinks::Announcement announcement) {
            announced->servers = true;
            if (announcement == ResolvedLinks::Announcement::resolvedCame) announced->resolvedCame = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
        },
        deadline);
    if (!watched) return Bus::unanswered;
    watchReadable(poll_.get(), links->descriptor());
    resolved_ = std::move(*links);
    return Bus::connected;
}

void NameServerWatch::dropBus() {
    if (!resolved_) return;
    (void)::epoll_ctl(poll_.get(), EPOLL_CTL_DEL, resolved_->descriptor(), nullptr);
    resolved_.reset();
}

void NameServerWatch::watchFiles() {
    walkedShort_ = false;
    auto before = std::exchange(names_, {});
    watchWay("/etc/resolv.conf", true);
    // The bus's socket is made when the bus starts, and removed when it ends.
    watchWay("/run/dbus/system_bus_socket", false);
    // resolved writes these again at each change of its servers, whether /etc/resolv.conf leads
    // there or not: a notice in root's folder, which no announcement dropped on a full queue loses.
    watchWay("/run/systemd/resolve/resolv.conf", false);
    watchWay("/run/systemd/resolve/stub-resolv.conf", false);
    // And the state of each link it was given settings for, a split-DNS link's among them.
    watchWay("/run/systemd/resolve/netif/" + std::string(anyName), false);
    if (walkedShort_) {
        // A way not walked to its end for want of descriptors or watches: every watch held before
        // stays, with its names, so no change goes unseen meanwhile, and the way is walked again at
        // the next look.
        for (auto& [watch, names] : before) names_[watch].merge(names);
        return;
    }
    // A folder no longer on the way, moved aside or replaced, tells nothing from now on.
    for (const auto& [watch, names] : before)
        if (!names_.contains(watch)) (void)::inotify_rm_watch(files_.get(), watch);
}

void NameServerWatch::watchWay(const fs::path& path, bool followLinks) {
    // Whatever stops the walk for want of resources is remembered; a way that is not there is not.
    const auto stopped = [this] { walkedShort_ = walkedShort_ || shortOfResources(errno); };
    const UniqueFd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return stopped();
    // Every folder from the root on is watched for the name of the next one on the way, so a folder
    // moved, replaced, made or removed, or its mode changed, shows in the one that holds it; links on
    // the way are followed as a process chrooted at the root would follow them.
    std::deque<std::string> left = componentsOf(path);
    fs::path at = "/";
    UniqueFd folder = openFolderInRoot(root.get(), at);
    int links = 0;
    while (folder && !left.empty()) {
        const std::string name = std::move(left.front());
        left.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            at = at.parent_path();
            folder = openFolderInRoot(root.get(), at);
            continue;
        }
        const std::string magic = "/proc/self/fd/" + std::to_string(folder.get());
        const int watch = ::inotify_add_watch(files_.get(), magic.c_str(), folderEvents);
        if (watch >= 0)
            names_[watch].insert(name);
        else
            stopped();
        const bool last = left.empty();
        if (!last || followLinks) {
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(folder.get(), name.c_str(), target, sizeof target - 1);
            if (length > 0) {
                if (++links > maximumLinks) return;
                const fs::path next(std::string(target, static_cast<std::size_t>(length)));
                auto components = componentsOf(next);
                left.insert(left.begin(), components.begin(), components.end());
                if (next.is_absolute()) {
                    at = "/";
                    folder = openFolderInRoot(root.get(), at);
                }
                continue;
            }
        }
        if (last) return;
        // A folder that is not there yet: its making shows in the one watched for its name.
        folder = openFolderAt(folder.get(), name);
        at /= name;
    }
    if (!folder) stopped();
}

NameServerWatch::Changes NameServerWatch::consume() {
    Changes changes;
    std::uint64_t count = 0;
    // Read before anything is looked at again, so an announcement from now on makes the descriptor
    // readable once more.
    (void)::read(wake_.get(), &count, sizeof count);
    int messages = 0;
    const std::size_t waiting = resolved_ ? resolved_->waiting() : 0;
    bool cutShort = false;
    const auto lookEnds = std::chrono::steady_clock::now() + timing_.lookAtMost;
    while (resolved_ && messages < messagesAtOnce) {
        int handled = 0;
        if (!resolved_->process(std::min(messagesAtATime, messagesAtOnce - messages), &handled)) {
            dropBus();
            changes.busLost = true;
            break;
        }
        messages += handled;
        if (handled < messagesAtATime) break;  // nothing more for now
        cutShort = std::chrono::steady_clock::now() >= lookEnds;
        if (cutShort) break;
    }
    (void)::read(wake_.get(), &count, sizeof count);
    // Announcements taken in now, or while calling since the last look.
    const bool changed = std::exchange(announced_->servers, false);
    changes.resolvedCame = std::exchange(announced_->resolvedCame, false);
    alignas(inotify_event) char buffer[8192];
    bool files = false;
    for (;;) {
        const ssize_t length = ::read(files_.get(), buffer, sizeof buffer);
        if (length <= 0) break;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Events that were lost may hide any change.
            if (event->mask & IN_Q_OVERFLOW) {
                files = true;
                continue;
            }
            // One of a folder no longer on the way, whose watch was removed, tells nothing.
            const auto names = names_.find(event->wd);
            if (names == names_.end()) continue;
            // A watched folder that went.
            if (event->mask & IN_IGNORED) {
                files = true;
                continue;
            }
            if (event->len > 0 && (names->second.contains(event->name) || names->second.contains(anyName)))
                files = true;
        }
    }
    if (files || walkedShort_) watchFiles();
    // Messages left for the next look, after the queue's other work, keep the connection's
    // descriptor readable.
    // A look that read many messages, or many bytes, may have emptied the socket while the bus holds
    // more for it: the bus's queue fills if it waits.
    const bool busyLook = messages >= manyMessages || waiting >= manyBytes || cutShort;
    const auto now = std::chrono::steady_clock::now();
    if (now - secondBegan_ >= std::chrono::seconds(1)) {
        secondBegan_ = now;
        messagesThisSecond_ = 0;
    }
    messagesThisSecond_ += messages;
    const bool crowded = busyLook || messagesThisSecond_ >= manyMessagesInASecond;
    const bool lookedAgain = ::read(lookAgain_.get(), &count, sizeof count) == sizeof count;
    if (crowded) {
        changes.uncertain = !crowded_;
        crowded_ = true;
        crowdedSinceLook_ = true;
        if (!lookingAgain_) armLookAgain();
    }
    if (lookedAgain) {
        lookingAgain_ = false;
        // Whatever was dropped before the timer went off is read now.
        changes.servers = true;
        if (std::exchange(crowdedSinceLook_, false)) {
            armLookAgain();
        } else {
            changes.settled = std::exchange(crowded_, false);
        }
    }
    if (walkedShort_ && !lookingAgain_) armLookAgain();
    changes.servers = changes.servers || changed || files || changes.resolvedCame || changes.busLost;
    rest_ = changes || busyLook ? std::chrono::milliseconds(0) : timing_.restAfterNothing;
    return changes;
}

void NameServerWatch::armLookAgain() {
    itimerspec in{};
    const auto after = timing_.lookAgainAfterCrowding;
    in.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(after).count();
    in.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(after % std::chrono::seconds(1)).count();
    (void)::timerfd_settime(lookAgain_.get(), 0, &in, nullptr);
    lookingAgain_ = true;
}

}  // namespace velora::netconfig

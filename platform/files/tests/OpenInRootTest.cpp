#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/Files.h"
#include "platform/files/WalkInRoot.h"
#include "testsupport/SystemCallFilter.h"
#include "testsupport/TempRoot.h"

namespace velora::files {
namespace {

namespace fs = std::filesystem;

// Every openat2 fails with `error`, as systemd's filter answers for a unit with RestrictSUIDSGID=
// (ENOSYS) and some container runtimes' do (EPERM); EAGAIN every time stands for a lookup through
// ".." that renames elsewhere keep racing. `work` runs on a thread of its own: a filter binds only
// the thread that sets it, and ends with it.
void withoutOpenat2(int error, const std::function<void()>& work) {
    testing::underFilter({{SYS_openat2, testing::failWith(error)}}, work);
}

// Runs `work` on a thread of its own whose openat2 calls wait for this thread's answer: the first
// `eagains` fail with EAGAIN, as while renames elsewhere race a lookup through "..", and the rest
// are made. Gives how many openat2 calls `work` made.
int openat2CallsAnsweringEagain(int eagains, const std::function<void()>& work) {
    int calls = 0;
    testing::underFilter({{SYS_openat2, SECCOMP_RET_USER_NOTIF}}, work,
                         [&](const seccomp_notif&) { return ++calls <= eagains ? EAGAIN : 0; });
    return calls;
}

// What an open gave: the file (device and inode) with the descriptor's flags, or the errno.
struct Outcome {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    int statusFlags = 0;
    bool closeOnExec = false;

    bool operator==(const Outcome&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
        if (o.error != 0) return out << "errno " << o.error << " (" << std::strerror(o.error) << ")";
        return out << "file " << o.device << ":" << o.inode << " flags 0" << std::oct << o.statusFlags << std::dec
                   << (o.closeOnExec ? " cloexec" : "");
    }
};

Outcome outcomeOf(const UniqueFd& fd) {
    if (!fd) return {.error = errno};
    struct stat status {};
    EXPECT_EQ(::fstat(fd.get(), &status), 0);
    return {.device = status.st_dev,
            .inode = status.st_ino,
            .statusFlags = ::fcntl(fd.get(), F_GETFL) & (O_ACCMODE | O_PATH | O_NONBLOCK),
            .closeOnExec = (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0};
}

// The file at `path` (followed where it is a link) as it opens with `flags`.
Outcome fileAt(const fs::path& path, int flags) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {.device = status.st_dev,
            .inode = status.st_ino,
            .statusFlags = flags & (O_ACCMODE | O_PATH | O_NONBLOCK),
            .closeOnExec = true};
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

struct Case {
    std::string what;
    std::string name;
    int flags = O_RDONLY;
    RootLinks links = RootLinks::follow;
    // Where the open leads (below the root, or absolute with `systemRoot`), or the errno it fails with.
    std::optional<std::string> opens;
    int error = 0;
    bool systemRoot = false;  // below "/" rather than the test's root
    // Refused by openInRoot itself: what it does not take, where openat2 would open or create.
    bool refusedBeforeOpenat2 = false;
};

// "./" `count` times: a long name that leads nowhere new.
std::string dots(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "./";
    return text;
}

// The names, links and files a resolver's files are found through, with each kind of link and each
// way out of the root tried. Every case is opened as openat2 does it, then again on threads whose
// openat2 a seccomp filter refuses: the walk must come to the same file, flags and errno.
TEST(OpenInRoot, AWalkWhereOpenat2IsRefusedOpensWhatOpenat2WouldWithinTheRoot) {
    testing::TempRoot root;
    testing::TempRoot outside;
    const fs::path r = root.path();
    write(r / "etc/resolv.conf", "nameserver 10.1.1.1\n");
    write(r / "run/real.conf", "nameserver 10.2.2.2\n");
    fs::create_directories(r / "etc/folder");
    ASSERT_EQ(::mkfifo((r / "etc/pipe").c_str(), 0644), 0);
    link(r / "etc/relative", "../run/real.conf");
    link(r / "etc/absolute", "/run/real.conf");
    link(r / "etc/climbing", "../../../../../../../../run/real.conf");
    link(r / "etc/to-folder", "folder");
    link(r / "etc/to-root", "/");
    link(r / "etc/dangling", "/run/nowhere.conf");
    link(r / "etc/empty-folder-link", "folder/");
    link(r / "etc/loop-a", "loop-b");
    link(r / "etc/loop-b", "/etc/loop-a");
    link(r / "linked-etc", "etc");
    // A file outside the root, and the root's own file at the same path.
    write(outside.path() / "secret", "nameserver 10.6.6.6\n");
    link(r / "etc/outside", outside.path() / "secret");
    link(r / "etc/outside-missing", outside.path() / "absent");
    write(r / outside.path().relative_path() / "secret", "nameserver 10.3.3.3\n");
    // Chains of links: the kernel follows 40 in one lookup, no more.
    for (int i = 1; i <= 41; ++i)
        link(r / ("chain/" + std::to_string(i)), i == 1 ? "/run/real.conf" : std::to_string(i - 1));
    // A descriptor of /proc's: its link leads to a file of this test's, a magic link.
    const UniqueFd held(::open((r / "etc/resolv.conf").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    const std::string longName(NAME_MAX + 1, 'x');

    const std::vector<Case> cases = {
        {"a file", "etc/resolv.conf", O_RDONLY | O_NONBLOCK, RootLinks::follow, "etc/resolv.conf"},
        {"an absolute name", "/etc/resolv.conf", O_RDONLY, RootLinks::follow, "etc/resolv.conf"},
        {"extra slashes and dots", "//etc/./folder/..//resolv.conf", O_RDONLY, RootLinks::follow, "etc/resolv.conf"},
        {"a name that climbs above the root", "../../../../etc/resolv.conf", O_RDONLY, RootLinks::follow,
         "etc/resolv.conf"},
        {"a relative link inside the root", "etc/relative", O_RDONLY, RootLinks::follow, "run/real.conf"},
        {"an absolute link, which starts at the root", "etc/absolute", O_RDONLY, RootLinks::follow, "run/real.conf"},
        {"a link that climbs above the root", "etc/climbing", O_RDONLY, RootLinks::follow, "run/real.conf"},
        {"a link out of the root: the root's own file", "etc/outside", O_RDONLY, RootLinks::follow,
         (outside.path().relative_path() / "secret").string()},
        {"a link out of the root to what only the outside has", "etc/outside-missing", O_RDONLY, RootLinks::follow,
         std::nullopt, ENOENT},
        {"a link to a folder on the way", "linked-etc/resolv.conf", O_RDONLY, RootLinks::follow, "etc/resolv.conf"},
        {"a link to the root on the way", "etc/to-root/etc/to-root/run/real.conf", O_RDONLY, RootLinks::follow,
         "run/real.conf"},
        {"a link to the root at the end", "etc/to-root", O_PATH | O_DIRECTORY, RootLinks::follow, ""},
        {"a link to a folder, then its parent", "etc/to-folder/..", O_PATH, RootLinks::follow, "etc"},
        {"a link with a slash after it", "etc/to-folder/", O_RDONLY, RootLinks::follow, "etc/folder"},
        {"a link whose target ends in a slash", "etc/empty-folder-link", O_RDONLY, RootLinks::follow, "etc/folder"},
        {"a dangling link", "etc/dangling", O_RDONLY, RootLinks::follow, std::nullopt, ENOENT},
        {"a loop of links", "etc/loop-a", O_RDONLY, RootLinks::follow, std::nullopt, ELOOP},
        {"40 links in a row", "chain/40", O_RDONLY, RootLinks::follow, "run/real.conf"},
        {"41 links in a row", "chain/41", O_RDONLY, RootLinks::follow, std::nullopt, ELOOP},
        {"nothing there", "etc/absent.conf", O_RDONLY, RootLinks::follow, std::nullopt, ENOENT},
        {"an empty name", "", O_RDONLY, RootLinks::follow, std::nullopt, ENOENT},
        {"the root itself", "/", O_PATH | O_DIRECTORY, RootLinks::follow, ""},
        {"a folder where a file is expected", "etc/folder", O_RDONLY, RootLinks::follow, "etc/folder"},
        {"a folder opened for writing", "etc/folder", O_WRONLY, RootLinks::follow, std::nullopt, EISDIR},
        {"a file where a folder is expected", "etc/resolv.conf", O_PATH | O_DIRECTORY, RootLinks::follow, std::nullopt,
         ENOTDIR},
        {"a file on the way", "etc/resolv.conf/x", O_RDONLY, RootLinks::follow, std::nullopt, ENOTDIR},
        {"a file with a slash after it", "etc/resolv.conf/", O_RDONLY, RootLinks::follow, std::nullopt, ENOTDIR},
        {"a file, then its parent", "etc/resolv.conf/..", O_PATH, RootLinks::follow, std::nullopt, ENOTDIR},
        {"a pipe, without waiting for a writer", "etc/pipe", O_RDONLY | O_NONBLOCK, RootLinks::follow, "etc/pipe"},
        {"a name longer than a file system's", "etc/" + longName, O_RDONLY, RootLinks::follow, std::nullopt,
         ENAMETOOLONG},
        {"no links: a file", "etc/resolv.conf", O_RDONLY, RootLinks::refuse, "etc/resolv.conf"},
        {"no links: a link at the end", "etc/relative", O_RDONLY, RootLinks::refuse, std::nullopt, ELOOP},
        {"no links: a link on the way", "linked-etc/resolv.conf", O_RDONLY, RootLinks::refuse, std::nullopt, ELOOP},
        {"the longest name a lookup takes", dots((PATH_MAX - 16) / 2) + "etc/resolv.conf", O_RDONLY, RootLinks::follow,
         "etc/resolv.conf"},
        {"a name of PATH_MAX bytes", dots((PATH_MAX - 16) / 2) + "/etc/resolv.conf", O_RDONLY, RootLinks::follow,
         std::nullopt, ENAMETOOLONG},
        {"a name far beyond PATH_MAX", dots(2100) + "etc/resolv.conf", O_RDONLY, RootLinks::follow, std::nullopt,
         ENAMETOOLONG},
        {"O_PATH with O_NONBLOCK", "etc/resolv.conf", O_PATH | O_NONBLOCK, RootLinks::follow, std::nullopt, EINVAL},
        {"O_PATH with O_RDWR", "etc/resolv.conf", O_PATH | O_RDWR, RootLinks::follow, std::nullopt, EINVAL},
        {"O_PATH with O_NOCTTY", "etc/resolv.conf", O_PATH | O_NOCTTY, RootLinks::refuse, std::nullopt, EINVAL},
        {"a flag open does not know", "etc/resolv.conf", O_RDONLY | 0x40000000, RootLinks::follow, std::nullopt,
         EINVAL},
        {"O_CREAT on a file that is there", "etc/resolv.conf", O_RDONLY | O_CREAT, RootLinks::follow, std::nullopt,
         EINVAL, false, true},
        {"O_CREAT where nothing is", "etc/created.conf", O_WRONLY | O_CREAT, RootLinks::follow, std::nullopt, EINVAL,
         false, true},
        {"O_TMPFILE", "etc/folder", O_RDWR | O_TMPFILE, RootLinks::follow, std::nullopt, EINVAL, false, true},
        {"O_NOFOLLOW", "etc/resolv.conf", O_RDONLY | O_NOFOLLOW, RootLinks::follow, std::nullopt, EINVAL, false, true},
        {"a name holding a nul", std::string("etc/resolv.conf\0/x", 18), O_RDONLY, RootLinks::follow, std::nullopt,
         EINVAL, false, true},
        {"a plain link of /proc", "proc/self/fd", O_PATH | O_DIRECTORY, RootLinks::follow, "/proc/self/fd", 0, true},
        {"a magic link of /proc", "proc/self/fd/" + std::to_string(held.get()), O_RDONLY, RootLinks::follow,
         std::nullopt, ELOOP, true},
    };

    const UniqueFd testRoot = openDirectory(r);
    const UniqueFd systemRoot = openDirectory("/");
    auto expected = [&](const Case& c) {
        if (!c.opens) return Outcome{.error = c.error};
        return fileAt(c.systemRoot ? fs::path(*c.opens) : r / *c.opens, c.flags);
    };
    auto opened = [&](const Case& c) {
        return outcomeOf(openInRoot((c.systemRoot ? systemRoot : testRoot).get(), c.name, c.flags, c.links));
    };
    // The table's own word against the kernel's: openat2 called as it is, asked again while a rename
    // elsewhere races a lookup through "..".
    auto openat2Gives = [&](const Case& c) {
        open_how how{.flags = static_cast<std::uint64_t>(c.flags | O_CLOEXEC),
                     .mode = 0,
                     .resolve = static_cast<std::uint64_t>(RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS |
                                                           (c.links == RootLinks::refuse ? RESOLVE_NO_SYMLINKS : 0))};
        const int at = (c.systemRoot ? systemRoot : testRoot).get();
        UniqueFd fd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fd = UniqueFd(static_cast<int>(::syscall(SYS_openat2, at, c.name.c_str(), &how, sizeof how)));
            if (fd || errno != EAGAIN) break;
        }
        return outcomeOf(fd);
    };
    for (const auto& c : cases) {
        if (!c.refusedBeforeOpenat2) EXPECT_EQ(openat2Gives(c), expected(c)) << "the kernel's openat2: " << c.what;
        EXPECT_EQ(opened(c), expected(c)) << "openat2: " << c.what;
    }
    for (const int refusal : {ENOSYS, EPERM, EAGAIN}) {
        withoutOpenat2(refusal, [&] {
            open_how how{.flags = O_RDONLY | O_CLOEXEC, .mode = 0, .resolve = RESOLVE_IN_ROOT};
            ASSERT_EQ(::syscall(SYS_openat2, testRoot.get(), "etc/resolv.conf", &how, sizeof how), -1);
            ASSERT_EQ(errno, refusal) << "the filter refuses openat2";
            for (const auto& c : cases) EXPECT_EQ(opened(c), expected(c)) << std::strerror(refusal) << ": " << c.what;
        });
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(r / "etc/created.conf"))) << "an open created a file";
}

// openat2 answers a lookup through ".." with EAGAIN when a rename or mount anywhere raced it; it is
// asked again, 4 times in all, and its answer taken, or then the walk's. (The link is absolute, so
// that the calls let through pass no ".." that the system's own renames could fail.)
TEST(OpenInRoot, Openat2AnsweringEagainIsAskedAgainAFewTimesThenTheWalkAnswers) {
    testing::TempRoot root;
    write(root.path() / "run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
    link(root.path() / "etc/resolv.conf", "/run/systemd/resolve/stub-resolv.conf");
    const UniqueFd testRoot = openDirectory(root.path());
    const Outcome stub = fileAt(root.path() / "run/systemd/resolve/stub-resolv.conf", O_RDONLY);
    struct Trial {
        int eagains;
        int calls;
    };
    // 64 EAGAINs stand for openat2 that never stops answering it: a 65th call would be made.
    for (const Trial trial : {Trial{0, 1}, Trial{1, 2}, Trial{3, 4}, Trial{64, 4}}) {
        Outcome outcome;
        const int calls = openat2CallsAnsweringEagain(
            trial.eagains, [&] { outcome = outcomeOf(openInRoot(testRoot.get(), "/etc/resolv.conf", O_RDONLY)); });
        EXPECT_EQ(calls, trial.calls) << trial.eagains << " EAGAINs";
        EXPECT_EQ(outcome, stub) << trial.eagains << " EAGAINs";
    }
}

// A link put in the last component's place between the walk's look and its open is taken as a link
// found by the look: followed within the root or refused, never handed back as the link itself nor
// followed by the kernel out of the root.
TEST(OpenInRoot, ALinkSwappedInBeforeTheWalksLastOpenIsFollowedWithinTheRootOrRefused) {
    testing::TempRoot root;
    testing::TempRoot outside;
    const fs::path r = root.path();
    write(r / "run/real.conf", "nameserver 10.2.2.2\n");
    fs::create_directories(r / "etc/folder");
    write(outside.path() / "secret", "nameserver 10.6.6.6\n");
    write(r / outside.path().relative_path() / "secret", "nameserver 10.3.3.3\n");
    const std::string rootsOwnSecret = (outside.path().relative_path() / "secret").string();

    struct Race {
        std::string what;
        int flags;
        RootLinks links;
        fs::path linkTarget;
        std::optional<std::string> opens;  // below the root, else ELOOP
    };
    const std::vector<Race> races = {
        {"O_PATH, a link within the root", O_PATH, RootLinks::follow, "/run/real.conf", "run/real.conf"},
        {"O_PATH, a link out of the root", O_PATH, RootLinks::follow, outside.path() / "secret", rootsOwnSecret},
        {"O_PATH, links refused", O_PATH, RootLinks::refuse, "/run/real.conf", std::nullopt},
        {"O_PATH | O_DIRECTORY, a link to a folder", O_PATH | O_DIRECTORY, RootLinks::follow, "../etc/folder",
         "etc/folder"},
        {"O_RDONLY, a link out of the root", O_RDONLY, RootLinks::follow, outside.path() / "secret", rootsOwnSecret},
        {"O_RDONLY, links refused", O_RDONLY, RootLinks::refuse, "/run/real.conf", std::nullopt},
        {"O_RDONLY | O_DIRECTORY, a link to a folder", O_RDONLY | O_DIRECTORY, RootLinks::follow, "/etc/folder",
         "etc/folder"},
        {"O_RDONLY | O_DIRECTORY, links refused", O_RDONLY | O_DIRECTORY, RootLinks::refuse, "/etc/folder",
         std::nullopt},
    };
    const UniqueFd testRoot = openDirectory(r);
    for (std::size_t i = 0; i < races.size(); ++i) {
        const Race& race = races[i];
        const fs::path folder = r / ("race" + std::to_string(i));
        write(folder / "name", "nameserver 10.4.4.4\n");
        link(folder / "swapped-in", race.linkTarget);
        int swaps = 0;
        const auto swap = [&] {
            if (swaps++ == 0) fs::rename(folder / "swapped-in", folder / "name");
        };
        const Outcome outcome =
            outcomeOf(walkInRoot(testRoot.get(), folder.filename().string() + "/name", race.flags, race.links, swap));
        EXPECT_GE(swaps, 1) << race.what << ": the walk opened its last component without a look first";
        const Outcome expected = race.opens ? fileAt(r / *race.opens, race.flags) : Outcome{.error = ELOOP};
        EXPECT_EQ(outcome, expected) << race.what;
    }
}

// The walk follows no link it cannot tell from /proc's magic ones: fstatfs failing fails the open
// with its errno, where a name without links still opens.
TEST(OpenInRoot, AWalkThatCannotTellALinksFileSystemFailsWithItsError) {
    testing::TempRoot root;
    write(root.path() / "run/real.conf", "nameserver 10.2.2.2\n");
    link(root.path() / "etc/relative", "../run/real.conf");
    link(root.path() / "etc/absolute", "/run/real.conf");
    const UniqueFd testRoot = openDirectory(root.path());
    testing::underFilter({{SYS_openat2, testing::failWith(ENOSYS)}, {SYS_fstatfs, testing::failWith(EIO)}}, [&] {
        EXPECT_EQ(outcomeOf(openInRoot(testRoot.get(), "run/real.conf", O_RDONLY)),
                  fileAt(root.path() / "run/real.conf", O_RDONLY));
        for (const char* name : {"etc/relative", "etc/absolute"})
            EXPECT_EQ(outcomeOf(openInRoot(testRoot.get(), name, O_RDONLY)), Outcome{.error = EIO}) << name;
    });
}

// The system file's reader takes the walk too, and says what failed, where and why.
TEST(OpenInRoot, ASystemFileIsReadWhereOpenat2IsRefusedAndAFailureNamesItsCause) {
    testing::TempRoot root;
    write(root.path() / "run/resolvconf/resolv.conf", "nameserver 10.2.2.2\n");
    link(root.path() / "etc/resolv.conf", "/run/resolvconf/resolv.conf");
    link(root.path() / "etc/loop.conf", "/etc/loop.conf");
    withoutOpenat2(ENOSYS, [&] {
        EXPECT_EQ(toString(readAllInRoot(root.path(), "/etc/resolv.conf", 1024)), "nameserver 10.2.2.2\n");
        try {
            readAllInRoot(root.path(), "/etc/loop.conf", 1024);
            ADD_FAILURE() << "a loop of links was read";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), ELOOP);
            EXPECT_EQ(std::string(error.what()),
                      "open " + (root.path() / "etc/loop.conf").string() + ": Too many levels of symbolic links");
        }
    });
}

}  // namespace
}  // namespace velora::files

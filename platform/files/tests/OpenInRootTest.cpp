#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/Files.h"
#include "testsupport/TempRoot.h"

namespace velora::files {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// Runs `work` on a thread of its own under a seccomp filter that fails every openat2 with `error`,
// as systemd's filter does for a unit with RestrictSUIDSGID= (ENOSYS) and some container runtimes'
// do (EPERM). A filter without TSYNC binds only the thread that installs it, and ends with it.
void withoutOpenat2(int error, const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
                throw std::system_error(errno, std::generic_category(), "seccomp filter");
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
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
};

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
    for (const auto& c : cases) EXPECT_EQ(opened(c), expected(c)) << "openat2: " << c.what;
    for (const int refusal : {ENOSYS, EPERM}) {
        withoutOpenat2(refusal, [&] {
            open_how how{.flags = O_RDONLY | O_CLOEXEC, .mode = 0, .resolve = RESOLVE_IN_ROOT};
            ASSERT_EQ(::syscall(SYS_openat2, testRoot.get(), "etc/resolv.conf", &how, sizeof how), -1);
            ASSERT_EQ(errno, refusal) << "the filter refuses openat2";
            for (const auto& c : cases) EXPECT_EQ(opened(c), expected(c)) << std::strerror(refusal) << ": " << c.what;
        });
    }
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

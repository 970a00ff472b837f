#include "platform/netconfig/ResolvConf.h"

#include "platform/netconfig/NameServers.h"
#include "platform/netconfig/ResolvedFile.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netconfig/tests/RootFiles.h"
#include "runtime/UniqueFd.h"
#include "testsupport/ChildBody.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempRoot.h"

namespace velora::netconfig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<IPAddress>& addresses) {
    std::vector<std::string> result;
    for (const auto& address : addresses) result.push_back(address.text());
    return result;
}

using RootFiles::link;
using RootFiles::write;

// The layouts resolv.conf comes in, each read as the resolver of a process chrooted to the system
// root would read it.
TEST(ResolvConf, IsReadThroughItsLinksInsideTheSystemRootAndAFileThatCannotBeReadIsAFailure) {
    testing::TempRoot outside;
    write(outside.path() / "resolv.conf", "nameserver 10.9.9.9\n");
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> layout;
        std::optional<std::vector<std::string>> servers;  // none: the read fails
    };
    const std::vector<Case> cases = {
        {"a file", [](const fs::path& r) { write(r / "etc/resolv.conf", "nameserver 10.1.1.1\n"); }, {{"10.1.1.1"}}},
        {"an absolute link, as resolvconf and resolved make it",
         [](const fs::path& r) {
             link(r / "etc/resolv.conf", "/run/resolvconf/resolv.conf");
             write(r / "run/resolvconf/resolv.conf", "nameserver 10.2.2.2\nnameserver fd00::2\n");
         },
         {{"10.2.2.2", "fd00::2"}}},
        {"a relative link climbing above the root, and a link behind it",
         [](const fs::path& r) {
             link(r / "etc/resolv.conf", "../../../../../../../../run/NetworkManager/resolv.conf");
             link(r / "run/NetworkManager/resolv.conf", "/run/real.conf");
             write(r / "run/real.conf", "nameserver 10.3.3.3\n");
         },
         {{"10.3.3.3"}}},
        {"a link to a file outside the root, which the root does not have",
         [&](const fs::path& r) { link(r / "etc/resolv.conf", outside.path() / "resolv.conf"); },
         {{}}},
        {"no file", [](const fs::path&) {}, {{}}},
        {"a dangling link",
         [](const fs::path& r) { link(r / "etc/resolv.conf", "/run/systemd/resolve/stub.conf"); },
         {{}}},
        {"a folder", [](const fs::path& r) { fs::create_directories(r / "etc/resolv.conf"); }, std::nullopt},
        {"a loop of links",
         [](const fs::path& r) {
             link(r / "etc/resolv.conf", "/etc/other.conf");
             link(r / "etc/other.conf", "/etc/resolv.conf");
         },
         std::nullopt},
        {"a pipe",
         [](const fs::path& r) {
             fs::create_directories(r / "etc");
             ASSERT_EQ(::mkfifo((r / "etc/resolv.conf").c_str(), 0644), 0);
         },
         std::nullopt},
        {"77 KB of comments around one server",
         [](const fs::path& r) {
             std::string comments;
             while (comments.size() < 77'000) comments += "# a comment line of a well-documented configuration\n";
             write(r / "etc/resolv.conf", comments + "nameserver 10.1.1.1\n" + comments);
         },
         {{"10.1.1.1"}}},
        {"exactly 1 MiB",
         [](const fs::path& r) {
             const std::string line = "nameserver 10.1.1.1\n";
             write(r / "etc/resolv.conf", line + std::string(1024 * 1024 - line.size() - 1, '#') + "\n");
         },
         {{"10.1.1.1"}}},
        {"larger than 1 MiB",
         [](const fs::path& r) {
             write(r / "etc/resolv.conf", "nameserver 10.1.1.1\n" + std::string(1024 * 1024, '#'));
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempRoot root;
        c.layout(root.path());
        if (c.servers) {
            EXPECT_EQ(texts(ResolvConf::readNameServers(root.path())), *c.servers) << c.name;
        } else {
            EXPECT_THROW(ResolvConf::readNameServers(root.path()), std::system_error) << c.name;
            EXPECT_THROW(NameServers::routable(root.path(), nullptr), std::system_error) << c.name;
        }
    }
}

TEST(ResolvConf, RoutableServersLeaveOutTheLocalHostsAndLinkLocalOnesAndNameEachOnce) {
    testing::TempRoot root;
    write(root.path() / "etc/resolv.conf",
          "nameserver 127.0.0.53\nnameserver ::1\nnameserver 169.254.169.254\nnameserver 169.254.0.1\n"
          "nameserver fe80::1\nnameserver febf::1\nnameserver 169.253.255.255\nnameserver 169.255.0.1\n"
          "nameserver fec0::1\nnameserver 10.77.0.1\nnameserver 10.77.0.1\n");
    EXPECT_EQ(texts(NameServers::routable(root.path(), nullptr)),
              (std::vector<std::string>{"169.253.255.255", "169.255.0.1", "fec0::1", "10.77.0.1"}));
}

// resolved's own file, as 252 writes it: every server, a note after the third, and its search
// domains; taken from root or from the user resolved runs as, and no one else.
TEST(ResolvedFile, ListsEveryServerOfResolvedsOwnFileWhenRootOrResolvedsUserOwnsIt) {
    constexpr const char* written =
        "# This is /run/systemd/resolve/resolv.conf managed by man:systemd-resolved(8).\n# Do not edit.\n\n"
        "nameserver 10.77.0.1\nnameserver fd77::1\nnameserver 10.77.0.5\n"
        "# Too many DNS servers configured, the following entries may be ignored.\n"
        "nameserver 10.77.0.6\nnameserver 10.77.0.7\nsearch lan\n";
    const std::vector<std::string> all{"10.77.0.1", "fd77::1", "10.77.0.5", "10.77.0.6", "10.77.0.7"};
    struct Case {
        const char* name;
        std::optional<uid_t> owner;  // none: a folder in its place
        std::optional<uid_t> resolvedUser;
        ResolvedFile::State state;
    };
    const Case cases[] = {
        {"root's", 0, std::nullopt, ResolvedFile::State::read},
        {"resolved's user's", 991, 991, ResolvedFile::State::read},
        {"another user's", 991, 992, ResolvedFile::State::untrusted},
        {"another user's, on a system without resolved's user", 991, std::nullopt, ResolvedFile::State::untrusted},
        {"a folder", std::nullopt, std::nullopt, ResolvedFile::State::unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        EXPECT_EQ(ResolvedFile::read(root.path(), c.resolvedUser).state, ResolvedFile::State::absent);
        const auto file = root.path() / "run/systemd/resolve/resolv.conf";
        if (c.owner) {
            write(file, written);
            ASSERT_EQ(::chown(file.c_str(), *c.owner, 0), 0);
        } else {
            fs::create_directories(file);
        }
        const auto read = ResolvedFile::read(root.path(), c.resolvedUser);
        EXPECT_EQ(read.state, c.state);
        EXPECT_EQ(texts(read.servers), c.state == ResolvedFile::State::read ? all : std::vector<std::string>{});
    }
}

// resolved's folders, from the root down, are taken as its files are: in one that others may write,
// any file could have been swapped for someone else's, so nothing in it is read, the links' states
// neither.
TEST(ResolvedFile, NothingIsReadBelowAFolderOnTheWaySomeoneElseCouldHaveReplacedOrWritten) {
    constexpr uid_t resolvedUser = 991;
    const auto mode = [](const char* folder, mode_t mode) {
        return [=](const fs::path& r) { ASSERT_EQ(::chmod((r / folder).c_str(), mode), 0); };
    };
    const auto owner = [](const char* folder, uid_t owner) {
        return [=](const fs::path& r) { ASSERT_EQ(::chown((r / folder).c_str(), owner, 0), 0); };
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> change;
        ResolvedFile::State state;
        std::vector<std::string> servers;
        bool linkStateUntrusted;
    };
    const std::vector<Case> cases = {
        {"as resolved leaves them",
         [](const fs::path&) {},
         ResolvedFile::State::read,
         {"10.77.0.1", "10.77.0.2"},
         false},
        {"resolved's folder its user's",
         owner("run/systemd/resolve", resolvedUser),
         ResolvedFile::State::read,
         {"10.77.0.1", "10.77.0.2"},
         false},
        {"resolved's folder writable by others",
         mode("run/systemd/resolve", 0777),
         ResolvedFile::State::untrusted,
         {},
         true},
        {"resolved's folder writable by its group",
         mode("run/systemd/resolve", 0775),
         ResolvedFile::State::untrusted,
         {},
         true},
        {"resolved's folder another user's",
         owner("run/systemd/resolve", 65534),
         ResolvedFile::State::untrusted,
         {},
         true},
        {"systemd's folder writable by others", mode("run/systemd", 0777), ResolvedFile::State::untrusted, {}, true},
        {"/run writable by others, with the sticky bit", mode("run", 01777), ResolvedFile::State::untrusted, {}, true},
        {"resolved's folder a link to one of root's",
         [](const fs::path& r) {
             fs::rename(r / "run/systemd/resolve", r / "run/elsewhere");
             fs::create_symlink("/run/elsewhere", r / "run/systemd/resolve");
         },
         ResolvedFile::State::untrusted,
         {},
         true},
        {"the links' folder writable by others: resolv.conf is still read",
         mode("run/systemd/resolve/netif", 0777),
         ResolvedFile::State::read,
         {"10.77.0.1"},
         true},
        {"no resolved folder",
         [](const fs::path& r) { fs::remove_all(r / "run/systemd"); },
         ResolvedFile::State::absent,
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        write(root.path() / "run/systemd/resolve/resolv.conf", "nameserver 10.77.0.1\n");
        write(root.path() / "run/systemd/resolve/netif/2", "SERVERS=10.77.0.2\n");
        for (const char* folder : {"run", "run/systemd", "run/systemd/resolve", "run/systemd/resolve/netif"})
            ASSERT_EQ(::chmod((root.path() / folder).c_str(), 0755), 0);
        c.change(root.path());
        const auto read = ResolvedFile::read(root.path(), resolvedUser);
        EXPECT_EQ(read.state, c.state);
        EXPECT_EQ(texts(read.servers), c.servers);
        EXPECT_EQ(read.linkStateUntrusted, c.linkStateUntrusted);
        // Here only a folder on the way leaves resolv.conf unread.
        EXPECT_EQ(read.folderUntrusted, c.state == ResolvedFile::State::untrusted);
    }
}

// Every form resolved writes a server of a link's state in: an address, with a port, an interface
// for a link-local one, and a name for encrypted DNS, in any combination.
TEST(ResolvedFile, ALinksStateServerIsReadInEveryFormResolvedWritesIt) {
    struct Case {
        const char* written;
        std::optional<std::string> server;  // none: no address in it
    };
    const Case cases[] = {
        {"10.77.0.1", "10.77.0.1"},
        {"10.77.0.1:5353", "10.77.0.1"},
        {"10.77.0.1#dns.example", "10.77.0.1"},
        {"10.77.0.1:853#dns.example", "10.77.0.1"},
        {"fd77::1", "fd77::1"},
        {"fd77::1#dns.example", "fd77::1"},
        {"[fd77::1]:5353", "fd77::1"},
        {"[fd77::1]:853#dns.example", "fd77::1"},
        {"fe80::1%2", "fe80::1"},
        {"fe80::1%2#dns.example", "fe80::1"},
        {"[fe80::1]:5353%2", "fe80::1"},
        {"[fe80::1]:853%2#dns.example", "fe80::1"},
        {"[fe80::1%2]:53", "fe80::1"},
        {"[fd77::1:53", std::nullopt},
        {"dns.example", std::nullopt},
        {"#10.77.0.1", std::nullopt},
        {"10.77.0.1.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        testing::TempRoot root;
        // Among others, each in one form that is read.
        write(root.path() / "run/systemd/resolve/netif/2",
              std::string("# This is private data. Do not parse.\nLLMNR=yes\nSERVERS=10.77.0.9 ") + c.written +
                  " fd77::9\nDOMAINS=~corp\n");
        std::vector<std::string> servers{"10.77.0.9"};
        if (c.server) servers.push_back(*c.server);
        servers.push_back("fd77::9");
        const auto read = ResolvedFile::read(root.path(), std::nullopt);
        EXPECT_EQ(texts(read.servers), servers);
        EXPECT_FALSE(read.linkStateUntrusted);
    }
}

// resolved writes each link's state as a small file; anything else in their folder under a link's
// name is left unread, and said so, as one someone else wrote is.
TEST(ResolvedFile, ALinksStateUnlikeWhatResolvedWritesIsLeftUnreadAndSaidSo) {
    const std::string serverLine = "SERVERS=10.77.0.3\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path& state)> make;  // the third link's state
        bool leftUnread;
    };
    const std::vector<Case> cases = {
        {"exactly 64 KiB",
         [&](const fs::path& f) { write(f, serverLine + std::string(64 * 1024 - serverLine.size(), '#')); }, false},
        {"a byte over 64 KiB",
         [&](const fs::path& f) { write(f, serverLine + std::string(64 * 1024 + 1 - serverLine.size(), '#')); }, true},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, true},
        {"a pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, true},
        // Its open fails (ENXIO) before anything can be looked at.
        {"a socket", [](const fs::path& f) { ASSERT_EQ(::mknod(f.c_str(), S_IFSOCK | 0644, 0), 0); }, true},
        {"a link to a state of root's",
         [&](const fs::path& f) {
             write(f.parent_path().parent_path() / "kept", serverLine);
             fs::create_symlink("../kept", f);
         },
         true},
        {"another user's",
         [&](const fs::path& f) {
             write(f, serverLine);
             ASSERT_EQ(::chown(f.c_str(), 65534, 0), 0);
         },
         true},
        {"another user's file under a name that is no link's, as resolved's temporary one is",
         [&](const fs::path& f) {
             const auto other = f.parent_path() / ".#3abc";
             write(other, serverLine);
             ASSERT_EQ(::chown(other.c_str(), 65534, 0), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        const auto folder = root.path() / "run/systemd/resolve/netif";
        write(folder / "2", "SERVERS=10.77.0.2\n");
        c.make(folder / "3");
        const auto read = ResolvedFile::read(root.path(), std::nullopt);
        const bool stateThere = fs::is_regular_file(fs::symlink_status(folder / "3"));
        // In the folder's order.
        auto servers = texts(read.servers);
        std::ranges::sort(servers);
        std::vector<std::string> wanted{"10.77.0.2"};
        if (!c.leftUnread && stateThere) wanted.push_back("10.77.0.3");
        EXPECT_EQ(servers, wanted);
        EXPECT_EQ(read.linkStateUntrusted, c.leftUnread);
    }
}

// Whether this process has a controlling terminal, as the kernel lists it.
bool hasControllingTerminal() {
    std::ifstream stat("/proc/self/stat");
    const std::string line{std::istreambuf_iterator<char>(stat), {}};
    // After the name: state, parent, group, session, terminal.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, terminal = 0;
    fields >> state >> parent >> group >> session >> terminal;
    return terminal != 0;
}

constexpr int cannotMount = 3;

// As the helper runs, a session's leader with no terminal, reads resolved's files with a terminal in
// the place `arguments[1]` names below resolved's folder: a devpts of its own, in a mount namespace
// of its own, holds the terminal, mounted over the place.
const testing::ChildBody readTerminalAsLeader(
    "resolved-file.read-terminal-as-leader", [](const testing::ChildBody::Arguments& arguments) {
        const fs::path root = arguments.at(0);
        const auto place = root / "run/systemd/resolve" / arguments.at(1);
        const auto terminals = root / "terminals";
        if (::setsid() < 0 || hasControllingTerminal()) return 10;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("devpts", terminals.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                    "newinstance,ptmxmode=0600,mode=0600") != 0)
            return cannotMount;
        // Its first terminal, "0".
        const UniqueFd master(::open((terminals / "ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master || ::unlockpt(master.get()) != 0 ||
            ::mount((terminals / "0").c_str(), place.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 11;
        const auto read = ResolvedFile::read(root, std::nullopt);
        if (read.state !=
                (place.filename() == "resolv.conf" ? ResolvedFile::State::unreadable : ResolvedFile::State::absent) ||
            read.linkStateUntrusted != (place.filename() != "resolv.conf"))
            return 12;
        return hasControllingTerminal() ? 13 : 0;
    });

// A terminal in the place of resolved's files is left unread, and reading it does not make it the
// reader's: the helper, a session's leader, would take the first terminal it opened as its own, and
// a hangup on it would end the helper.
TEST(ResolvedFile, ATerminalInPlaceOfItsFilesIsLeftUnreadWithoutBecomingTheReadersTerminal) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a terminal's file system takes root";
    for (const char* place : {"resolv.conf", "netif/3"}) {
        SCOPED_TRACE(place);
        testing::TempRoot root;
        write(root.path() / "run/systemd/resolve" / place, "");
        fs::create_directories(root.path() / "terminals");
        testing::ForkedChild child(0, 0, readTerminalAsLeader.program({root.path().string(), place}));
        const auto ended = child.wait(30s);
        if (ended.exitCode == cannotMount) GTEST_SKIP() << "no mount namespace or devpts of its own here";
        // A hangup when its end closes the terminal's other side also tells it was taken.
        EXPECT_TRUE(ended.succeeded())
            << "exit " << ended.exitCode.value_or(-1) << ", signal " << ended.signal.value_or(0)
            << " (10: a terminal before; 11: no terminal there; 12: not said unread; 13: taken)";
    }
}

// The user resolved runs as is the one its package made, as the system's own list of users below
// the root names it; no other name is taken for it.
TEST(ResolvedFile, ResolvedsUserIsTheSystemsSystemdResolve) {
    struct Case {
        const char* name;
        std::optional<std::string> passwd;  // none: no file
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {"listed among others",
         "root:x:0:0:root:/root:/bin/bash\nsystemd-resolve:x:991:991:systemd Resolver:/:/usr/sbin/nologin\n"
         "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
         991},
        {"only names that begin so",
         "systemd-resolved:x:992:992::/:/bin/false\nsystemd-resolve2:x:993:993::/:/bin/false\n", std::nullopt},
        {"no such user", "root:x:0:0:root:/root:/bin/bash\n", std::nullopt},
        {"an empty list", "", std::nullopt},
        {"no list", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        fs::create_directories(root.path() / "etc");
        if (c.passwd) write(root.path() / "etc/passwd", *c.passwd);
        EXPECT_EQ(ResolvedFile::resolvedUser(root.path()), c.user);
    }
}

}  // namespace
}  // namespace velora::netconfig

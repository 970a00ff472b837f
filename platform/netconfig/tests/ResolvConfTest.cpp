#include "platform/netconfig/ResolvConf.h"

#include "platform/netconfig/NameServers.h"
#include "platform/netconfig/ResolvedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netconfig/tests/RootFiles.h"
#include "testsupport/TempRoot.h"

namespace velora::netconfig {
namespace {

namespace fs = std::filesystem;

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

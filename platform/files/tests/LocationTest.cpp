/*
 * Checks the translation from the program's original path names to their places on Linux, in both
 * directions: resolve and userBaseFolder go from a name or base folder to a path below a given
 * root, and systemRootOf goes from a path back to that root. User paths depend on HOME and the XDG
 * variables, so those tests first fix the variables with userEnvironment and keep the returned
 * object in a local while they resolve. Most expectations use the made-up root "/r", which makes a
 * lost or doubled root visible in the result.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/Files.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/ScopedEnvironment.h"

namespace velora::files {
namespace {

namespace fs = std::filesystem;

using Variables = std::map<std::string, std::string>;

// The user's variables exactly as given: those not given are unset.
testing::ScopedEnvironment userEnvironment(const Variables& given) {
    std::map<std::string, std::optional<std::string>> values;
    // Each of the five names gets an entry, with nullopt for unset, so a variable from the session
    // running the tests cannot leak in. Given HOME alone, the four XDG names are unset.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        auto found = given.find(name);
        // An empty string stays a set variable and is not turned into unset; one case below relies
        // on that difference.
        values[name] = found == given.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    return testing::ScopedEnvironment(values);
}

// Looks up the effective user and copies the folder out at once, as getpwuid's storage may be
// overwritten by a later call. Without an entry the result is "".
std::string passwordDatabaseHome() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_dir : "";
}

TEST(Location, EveryFileOfTheUserLiesInItsBaseFolderInAFolderNamedForTheProduct) {
    const Variables home{{"HOME", "/home/ann"}};
    // None of these folders lies in /home/ann, so a result that still contains the home folder
    // shows that a variable was ignored.
    const Variables configured{{"HOME", "/home/ann"},
                               {"XDG_CONFIG_HOME", "/cfg"},
                               {"XDG_DATA_HOME", "/data"},
                               {"XDG_CACHE_HOME", "/var/cache/ann"},
                               {"XDG_STATE_HOME", "/state"}};
    struct Case {
        const char* name;
        Variables environment;
        std::string expected;
    };
    const std::string support = "~/Library/Application Support/Tesmora/";
    // Files of one original folder part ways here: domain-config.json goes to the cache,
    // keychain.lock to the data folder, so a file's own name has to win over its folder's. The
    // root goes in front of absolute settings as well: XDG_CONFIG_HOME=/cfg gives /r/cfg/tesmora.
    const std::vector<Case> cases{
        {"~/Library/Preferences/com.tesmora.mac.plist", home, "/r/home/ann/.config/tesmora/com.tesmora.mac.plist"},
        {"~/Library/Application Support/Tesmora/domain-config.json", home,
         "/r/home/ann/.cache/tesmora/domain-config.json"},
        {"~/Library/Application Support/Tesmora/routing-rules.json", home,
         "/r/home/ann/.cache/tesmora/routing-rules.json"},
        {"~/Library/Application Support/Tesmora/website-announcement.json", home,
         "/r/home/ann/.cache/tesmora/website-announcement.json"},
        {"~/Library/Application Support/Tesmora/keychain.lock", home, "/r/home/ann/.local/share/tesmora/keychain.lock"},
        {"~/Library/Application Support/Tesmora", home, "/r/home/ann/.local/share/tesmora"},
        {"~/Library/Logs/Tesmora", home, "/r/home/ann/.local/state/tesmora"},
        {"~/Library/Logs/Tesmora/diagnostics.log", home, "/r/home/ann/.local/state/tesmora/diagnostics.log"},
        // Whole components only: a longer file name is not the cache file's row.
        {"~/Library/Application Support/Tesmora/domain-config.json.tmp", home,
         "/r/home/ann/.local/share/tesmora/domain-config.json.tmp"},

        {"~/Library/Preferences/com.tesmora.mac.plist", configured, "/r/cfg/tesmora/com.tesmora.mac.plist"},
        {"~/Library/Application Support/Tesmora/keychain.lock", configured, "/r/data/tesmora/keychain.lock"},
        {"~/Library/Application Support/Tesmora/routing-rules.json", configured,
         "/r/var/cache/ann/tesmora/routing-rules.json"},
        {"~/Library/Logs/Tesmora", configured, "/r/state/tesmora"},

        // A relative or empty setting is no base folder: the default in the home folder holds.
        {"~/Library/Preferences/com.tesmora.mac.plist",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}},
         "/r/home/ann/.config/tesmora/com.tesmora.mac.plist"},
        {"~/Library/Logs/Tesmora", {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", ""}}, "/r/home/ann/.local/state/tesmora"},

        // $HOME first; the password database only when it is unset or no absolute path.
        {"~/Library/Logs/Tesmora", {}, "/r" + passwordDatabaseHome() + "/.local/state/tesmora"},
        {"~/Library/Logs/Tesmora", {{"HOME", "ann"}}, "/r" + passwordDatabaseHome() + "/.local/state/tesmora"},
    };
    for (const auto& c : cases) {
        // Made anew for each case and held to the end of the turn, so resolve sees just this
        // case's variables.
        auto environment = userEnvironment(c.environment);
        EXPECT_EQ(resolve("/r", c.name), fs::path(c.expected))
            << c.name << " with " << c.environment.size() << " variables";
    }
    // With the real root, nothing is put in front of the user's path.
    auto environment = userEnvironment(home);
    EXPECT_EQ(resolve("/", "~/Library/Logs/Tesmora"), fs::path("/home/ann/.local/state/tesmora"));
}

TEST(Location, AUserFileWithoutARowOrAUserWithoutAHomeFolderIsAnError) {
    auto environment = userEnvironment({{"HOME", "/home/ann"}});
    // A user name that the table does not cover is refused, while a system path without a row
    // passes through unchanged, as a later test shows.
    for (const char* name : {"~/Library/Caches/x", "~/Library/Application Support/Other/x", "~/.tesmora"}) {
        EXPECT_THROW(resolve("/r", name), std::invalid_argument) << name;
    }

    // A user the password database does not know, without $HOME.
    ::unsetenv("HOME");
    // HOME is unset before the fork, so the child inherits its absence. A failed expectation in
    // the child would not reach this process, so the exit code carries the answer: 0 for ENOENT, 2
    // for another error, 3 when nothing was thrown.
    testing::ForkedChild child(54321, 54321, [] {
        try {
            resolve("/r", "~/Library/Logs/Tesmora");
        } catch (const std::system_error& error) {
            return error.code().value() == ENOENT ? 0 : 2;
        }
        return 3;
    });
    EXPECT_EQ(child.wait().exitCode, 0);
}

TEST(Location, TheHelpersFilesLieWhereTheSystemKeepsProgramsRunFilesAndState) {
    // One original folder is spread over three places: programs and policy below
    // /usr/local/libexec, sockets below /run, and the proxy state below /var/lib. The last case
    // has "x" after the folder's name, so it matches as text but not as a whole component, and
    // stays where its name says.
    const std::string helper = "/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper";
    const std::pair<std::string, std::string> cases[] = {
        {helper, "/r/usr/local/libexec/tesmora"},
        {helper + "/VeloraHelper", "/r/usr/local/libexec/tesmora/VeloraHelper"},
        {helper + "/sing-box", "/r/usr/local/libexec/tesmora/sing-box"},
        {helper + "/policy.plist", "/r/usr/local/libexec/tesmora/policy.plist"},
        {helper + "/legacy.sock", "/r/run/tesmora/legacy.sock"},
        {helper + "/xpc.sock", "/r/run/tesmora/xpc.sock"},
        {helper + "/proxy-state.plist", "/r/var/lib/tesmora/proxy-state.plist"},
        {"/private/var/run/com.tesmora.mac.vpnhelper", "/r/run/tesmora/helper"},
        {"/private/var/run/com.tesmora.mac.vpnhelper/0A1B2C3D/config.json",
         "/r/run/tesmora/helper/0A1B2C3D/config.json"},
        {helper + "x/legacy.sock", "/r/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelperx/legacy.sock"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(resolve("/r", name), fs::path(expected)) << name;
        // Dropping the two characters of "/r" gives the path for the real root:
        // "/r/run/tesmora/xpc.sock" becomes "/run/tesmora/xpc.sock".
        EXPECT_EQ(resolve("/", name), fs::path(expected.substr(2))) << name;
    }
    // The path is compared with the place the name resolves to, not with the name itself:
    // legacy.sock resolves to /run/tesmora/legacy.sock, and what stands before that is the root.
    EXPECT_EQ(systemRootOf("/tmp/vr-1/run/tesmora/legacy.sock", helper + "/legacy.sock"), fs::path("/tmp/vr-1"));
    // The libexec folder is where the programs lie, not the sockets, so this path is no place of
    // legacy.sock below any root.
    EXPECT_EQ(systemRootOf("/tmp/vr-1/usr/local/libexec/tesmora/legacy.sock", helper + "/legacy.sock"), std::nullopt);
}

TEST(Location, SystemPathsWithoutARowLieBelowTheRootUnchanged) {
    EXPECT_EQ(resolve("/r", "/etc/systemd/system/x.service"), fs::path("/r/etc/systemd/system/x.service"));
    // A name without a leading slash is taken as below the root too.
    EXPECT_EQ(resolve("/r", "run/user/1000"), fs::path("/r/run/user/1000"));
    EXPECT_EQ(resolve("/", "/etc/x"), fs::path("/etc/x"));
}

TEST(Location, TheRootBelowWhichANameResolvesIsFoundFromThePath) {
    struct Case {
        const char* path;
        const char* name;
        std::optional<fs::path> root;
    };
    // The name's components must end the path, and what is left in front is the root:
    // "/tmp/vr-1/etc/x" less "/etc/x" leaves "/tmp/vr-1", and "/etc/x" alone leaves "/". Doubled
    // slashes and "." do not count. A relative path or a name in the home folder gives no root.
    const Case cases[] = {
        {"/tmp/vr-1/etc/x", "/etc/x", fs::path("/tmp/vr-1")},
        {"/etc/x", "/etc/x", fs::path("/")},
        {"/tmp/vr-1//etc/./x", "/etc/x", fs::path("/tmp/vr-1")},
        {"/tmp/vr-1/etc/y", "/etc/x", std::nullopt},
        {"/tmp/vr-1etc/x", "/etc/x", std::nullopt},  // whole components only
        {"vr-1/etc/x", "/etc/x", std::nullopt},
        {"/r/home/ann/.local/state/tesmora", "~/Library/Logs/Tesmora", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(systemRootOf(c.path, c.name), c.root) << c.path << " " << c.name;
}

TEST(Location, TheUserBaseFoldersFollowTheirVariables) {
    // One variable is set and three are not, so a setting and the defaults in the home folder are
    // seen side by side.
    auto environment = userEnvironment({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}});
    EXPECT_EQ(userBaseFolder("/r", Location::Base::configHome), fs::path("/r/cfg"));
    EXPECT_EQ(userBaseFolder("/r", Location::Base::dataHome), fs::path("/r/home/ann/.local/share"));
    EXPECT_EQ(userBaseFolder("/r", Location::Base::cacheHome), fs::path("/r/home/ann/.cache"));
    EXPECT_EQ(userBaseFolder("/r", Location::Base::stateHome), fs::path("/r/home/ann/.local/state"));
}

}  // namespace
}  // namespace velora::files

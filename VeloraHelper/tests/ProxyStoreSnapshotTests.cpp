/*
 * Checks the arithmetic of switching a user's desktop proxy to the local port and back, on
 * dictionaries that stand for a store's contents. `applying` turns the contents before the switch
 * into those after it, `restoring` works out from the current, earlier and applied contents what
 * the user should get back, and `change` reduces two contents to the keys to set and to reset.
 * Each case feeds one result into the next, and most replay the change on the starting contents to
 * see that it leads to the wanted ones. A key missing from a dictionary is at its default (GNOME)
 * or not in the file (KDE).
 */
#include "VeloraHelper/ProxyStoreSnapshot.h"

#include "platform/desktopproxy/KdeProxyStore.h"
#include "platform/desktopproxy/StoreToolProtocol.h"

#include <string>

#include <gtest/gtest.h>

namespace velora {
namespace {

using desktopproxy::ProxyStoreKind;
using desktopproxy::StoreChange;
using plist::PlistArray;
using plist::PlistDict;

constexpr std::int64_t port = 7890;
const ProxyStoreKind* const gnome = &ProxyStoreKind::gnome();
const ProxyStoreKind* const kde = &ProxyStoreKind::kde();

// Takes its base by value, so the shared user dictionaries stay as they are. It can replace or add
// keys but not remove one; cases that need a key gone erase it afterwards.
PlistDict merged(PlistDict values, const PlistDict& changes) {
    for (const auto& [key, value] : changes) values[key] = value;
    return values;
}

// Plays the store that takes a change: sets first, then resets, so a key in both would end up
// missing. Resetting a key that is not there does nothing.
PlistDict changed(PlistDict values, const StoreChange& change) {
    for (const auto& [key, value] : change.set) values[key] = value;
    for (const auto& key : change.reset) values.erase(key);
    return values;
}

// A user's GNOME store: mode, three proxies, a script address and exceptions; the rest at defaults.
const PlistDict gnomeUser{{"mode", "auto"},
                          {"autoconfig-url", "http://pac.example/p.pac"},
                          {"ignore-hosts", PlistArray{"*.corp"}},
                          {"http/host", "proxy.corp"},
                          {"http/port", 3128},
                          {"socks/host", "socks.corp"},
                          {"socks/port", 1080}};

// KDE proxies from environment variables, exceptions reversed, and a key this system never reads.
const PlistDict kdeUser{{desktopproxy::KdeProxyStore::groupKey, true},
                        {"ProxyType", "4"},
                        {"httpProxy", "http_proxy"},
                        {"httpsProxy", "https_proxy"},
                        {"NoProxyFor", "*.corp"},
                        {"ReversedException", "true"}};

// One switch from `before`, which is the whole store and not just its proxy keys.
struct ApplyCase {
    const char* name;
    const ProxyStoreKind* store;
    PlistDict before;
    // What the switch writes: nothing the store already holds, nothing else.
    StoreChange written;
};

// `written` is compared exactly, so a needless write fails as much as a missing one. In the
// FTP-only row the mode is already "manual" and the exceptions already empty, so neither appears;
// "ftp/host" is emptied, while "ftp/port" keeps its 21. No row expects a reset: the switch turns a
// proxy off by writing an empty string.
TEST(ProxyStoreSnapshotTest, TheSwitchWritesOnlyTheKeysItChanges) {
    const ApplyCase cases[] = {
        {"GNOME, keys at their defaults are set; the script address stays",
         gnome,
         gnomeUser,
         {{{"mode", "manual"},
           {"ignore-hosts", PlistArray{}},
           {"http/host", "127.0.0.1"},
           {"http/port", port},
           {"https/host", "127.0.0.1"},
           {"https/port", port},
           {"socks/host", "127.0.0.1"},
           {"socks/port", port}},
          {}}},
        {"GNOME, an FTP-only manual proxy is switched off; the mode is already manual",
         gnome,
         {{"mode", "manual"}, {"ftp/host", "ftp.corp"}, {"ftp/port", 21}, {"ignore-hosts", PlistArray{}}},
         {{{"ftp/host", ""},
           {"http/host", "127.0.0.1"},
           {"http/port", port},
           {"https/host", "127.0.0.1"},
           {"https/port", port},
           {"socks/host", "127.0.0.1"},
           {"socks/port", port}},
          {}}},
        {"KDE, environment variables and reversed exceptions",
         kde,
         kdeUser,
         {{{"ProxyType", "1"},
           {"httpProxy", "http://127.0.0.1 7890"},
           {"httpsProxy", "http://127.0.0.1 7890"},
           {"socksProxy", "socks://127.0.0.1 7890"},
           {"NoProxyFor", ""},
           {"ReversedException", "false"}},
          {}}},
        {"KDE, no empty key is added for what the file does not have",
         kde,
         {{desktopproxy::KdeProxyStore::groupKey, true}, {"ProxyType", "1"}, {"ftpProxy", "ftp://f 21"}},
         {{{"httpProxy", "http://127.0.0.1 7890"},
           {"httpsProxy", "http://127.0.0.1 7890"},
           {"socksProxy", "socks://127.0.0.1 7890"},
           {"ftpProxy", ""}},
          {}}},
        {"KDE, a file without the group: the group is added",
         kde,
         {},
         {{{desktopproxy::KdeProxyStore::groupKey, true},
           {"ProxyType", "1"},
           {"httpProxy", "http://127.0.0.1 7890"},
           {"httpsProxy", "http://127.0.0.1 7890"},
           {"socksProxy", "socks://127.0.0.1 7890"}},
          {}}},
    };
    for (const auto& c : cases) {
        const PlistDict applied = ProxyStoreSnapshot::applying(*c.store, c.before, port);
        const StoreChange written = ProxyStoreSnapshot::change(*c.store, c.before, applied);
        EXPECT_EQ(written, c.written) << c.name;
        // The applied contents must also carry what the switch leaves alone, such as
        // "autoconfig-url"; otherwise the replayed change would not equal them.
        EXPECT_EQ(changed(c.before, written), applied) << c.name;
    }
}

struct RestoreCase {
    const char* name;
    const ProxyStoreKind* store;
    PlistDict before;
    // What the user changes while connected.
    PlistDict edit;
    // Keys the user resets or removes while connected. Only the keys count; their values are
    // ignored.
    PlistDict reset;
    PlistDict expected;
};

TEST(ProxyStoreSnapshotTest, EachKeyTheUserLeftAloneComesBackAndEachTheyChangedStays) {
    const RestoreCase cases[] = {
        {"GNOME, untouched", gnome, gnomeUser, {}, {}, gnomeUser},
        {"GNOME, only the mode switched off: the proxies are the user's again",
         gnome,
         gnomeUser,
         {{"mode", "none"}},
         {},
         merged(gnomeUser, {{"mode", "none"}})},
        {"GNOME, another HTTP port and a reset SOCKS host stay",
         gnome,
         gnomeUser,
         {{"http/port", 8080}},
         {{"socks/host", ""}},
         [] {
             auto expected = merged(gnomeUser, {{"http/port", 8080}});
             expected.erase("socks/host");
             return expected;
         }()},
        {"GNOME, keys at their defaults are reset, not written", gnome, {}, {}, {}, {}},
        {"GNOME, an FTP-only manual proxy comes back",
         gnome,
         {{"mode", "manual"}, {"ftp/host", "ftp.corp"}, {"ftp/port", 21}},
         {},
         {},
         {{"mode", "manual"}, {"ftp/host", "ftp.corp"}, {"ftp/port", 21}}},
        {"KDE, untouched", kde, kdeUser, {}, {}, kdeUser},
        {"KDE, the user's own proxy type stays, the rest comes back",
         kde,
         kdeUser,
         {{"ProxyType", "0"}},
         {},
         merged(kdeUser, {{"ProxyType", "0"}})},
        {"KDE, keys the file did not have go again",
         kde,
         {{desktopproxy::KdeProxyStore::groupKey, true}, {"ProxyType", "1"}},
         {},
         {},
         {{desktopproxy::KdeProxyStore::groupKey, true}, {"ProxyType", "1"}}},
        {"KDE, a group the switch added goes again", kde, {}, {}, {}, {}},
        {"KDE, a group the switch added and the user took away stays away",
         kde,
         {},
         {},
         {{desktopproxy::KdeProxyStore::groupKey, true}},
         {}},
        {"KDE, a key the user removed stays removed",
         kde,
         kdeUser,
         {},
         {{"httpProxy", ""}},
         [] {
             // The removed key differs from what the switch wrote, so its earlier "http_proxy"
             // must not return.
             auto expected = kdeUser;
             expected.erase("httpProxy");
             return expected;
         }()},
    };
    for (const auto& c : cases) {
        const PlistDict applied = ProxyStoreSnapshot::applying(*c.store, c.before, port);
        // The store as the restore finds it: the switch's result, then the user's edits, then
        // their resets.
        PlistDict current = merged(applied, c.edit);
        for (const auto& [key, unused] : c.reset) current.erase(key);
        const PlistDict restored = ProxyStoreSnapshot::restoring(*c.store, current, c.before, applied);
        EXPECT_EQ(restored, c.expected) << c.name;
        // Here resets matter: from an empty `before`, each key the switch added has to be taken
        // away, not written as empty.
        EXPECT_EQ(changed(current, ProxyStoreSnapshot::change(*c.store, current, restored)), restored) << c.name;
        // Equal contents must give an empty change, so that restoring a store already in order
        // writes nothing.
        EXPECT_TRUE(ProxyStoreSnapshot::change(*c.store, restored, restored).empty()) << c.name;
    }
}

// A key whose value grew too large to read while connected (the store tool answers the marker for
// it) is the user's: the restore leaves it as it is, whatever the switch wrote there.
TEST(ProxyStoreSnapshotTest, AValueTooLargeToReadIsNeverTakenForOneTheSwitchWrote) {
    // The last row starts empty, so there the way back for each key is removal rather than an
    // earlier value.
    const struct {
        const char* name;
        const ProxyStoreKind* store;
        PlistDict before;
    } cases[] = {{"GNOME", gnome, gnomeUser}, {"KDE", kde, kdeUser}, {"KDE without the group", kde, {}}};
    for (const auto& c : cases) {
        const PlistDict applied = ProxyStoreSnapshot::applying(*c.store, c.before, port);
        // One key at a time gets the marker while the rest keep their applied values, including
        // keys the switch did not write, such as "autoconfig-url".
        for (const auto& [key, value] : applied) {
            SCOPED_TRACE(std::string(c.name) + " " + key);
            PlistDict current = applied;
            current[key] = desktopproxy::StoreToolProtocol::oversized();
            const PlistDict restored = ProxyStoreSnapshot::restoring(*c.store, current, c.before, applied);
            // A removed key gives a null pointer here, so it is tested before the value is
            // compared.
            const auto* kept = plist::member(restored, key);
            EXPECT_TRUE(kept && *kept == desktopproxy::StoreToolProtocol::oversized()) << "the key was put back";
            // The other keys do go back, so the whole change need not be empty; only the part for
            // this key must be, or the marker or an old value would be written over the user's.
            EXPECT_TRUE(ProxyStoreSnapshot::change(*c.store, current, restored).only(key).empty());
        }
    }
}

}  // namespace
}  // namespace velora

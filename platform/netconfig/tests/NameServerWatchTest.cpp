#include "platform/netconfig/NameServerWatch.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netconfig/tests/BusPeers.h"
#include "platform/netconfig/tests/RootFiles.h"
#include "runtime/UniqueFd.h"
#include "testsupport/AddressSanitizer.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/DescriptorsTaken.h"
#include "testsupport/Eventually.h"
#include "testsupport/TempRoot.h"
#include "testsupport/bus/FakeResolved.h"
#include "testsupport/bus/SilentBus.h"

namespace velora::netconfig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Changes = NameServerWatch::Changes;

using RootFiles::link;
using RootFiles::write;

// Takes in what the watch reports until `wanted` holds for what it took in last, or the bound
// passes; whether it held.
bool reports(NameServerWatch& watch, const std::function<bool(const Changes&)>& wanted,
             std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable{watch.descriptor(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
        if (wanted(watch.consume())) return true;
    }
}

bool serversChange(NameServerWatch& watch) {
    return reports(watch, [](const Changes& changes) { return changes.servers; });
}

bool readableNow(const NameServerWatch& watch) {
    pollfd readable{watch.descriptor(), POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
}

// Takes in everything that came by now; whether any of it was reported as a change.
bool anythingReported(NameServerWatch& watch) {
    bool reported = false;
    while (readableNow(watch)) {
        const auto changes = watch.consume();
        reported = bool(changes) || reported;
    }
    return reported;
}

// Changes of the files on the way to resolv.conf that tell nothing by their names, each one step
// after the other: the watch must report each as a change, or the next change is never seen. A file
// changes synchronously with its inotify event, so what is not reported once the change is made
// never will be; and each is reported once.
TEST(NameServerWatch, FoldersNotThereYetFoldersThatGoAndLostEventsCountAsChanges) {
    struct Step {
        const char* what;
        std::function<void(const fs::path& root)> change;
        bool reported = true;  // else it is off the way to the files, and tells nothing
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> layout;
        std::vector<Step> steps;  // each one reported as a change
    };
    const std::vector<Case> cases = {
        {"resolv.conf leads to folders that are not there yet: their nearest parent is watched",
         [](const fs::path& r) { link(r / "etc/resolv.conf", "/run/resolvconf/resolv.conf"); },
         {{"the first folder is made", [](const fs::path& r) { fs::create_directory(r / "run"); }},
          {"the second folder is made", [](const fs::path& r) { fs::create_directory(r / "run/resolvconf"); }},
          {"the file is written",
           [](const fs::path& r) { write(r / "run/resolvconf/resolv.conf", "nameserver 10.1.1.1\n"); }}}},
        {"resolved's runtime folder goes when it stops and comes back when it starts",
         [](const fs::path& r) {
             link(r / "etc/resolv.conf", "/run/systemd/resolve/stub-resolv.conf");
             write(r / "run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
         },
         {{"the file goes", [](const fs::path& r) { fs::remove(r / "run/systemd/resolve/stub-resolv.conf"); }},
          {"its folder goes", [](const fs::path& r) { fs::remove(r / "run/systemd/resolve"); }},
          {"both come back",
           [](const fs::path& r) { write(r / "run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n"); }}}},
        {"resolved rewrites its own files, which resolv.conf does not lead to: a notice of a change no "
         "dropped announcement loses",
         [](const fs::path& r) {
             write(r / "etc/resolv.conf", "nameserver 10.1.1.1\n");
             write(r / "run/systemd/resolve/resolv.conf", "nameserver 10.77.0.1\n");
         },
         {{"its uplink file is replaced",
           [](const fs::path& r) {
               write(r / "run/systemd/resolve/.resolv.conf.new", "nameserver 10.77.0.5\n");
               fs::rename(r / "run/systemd/resolve/.resolv.conf.new", r / "run/systemd/resolve/resolv.conf");
           }},
          {"its stub file is written",
           [](const fs::path& r) { write(r / "run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n"); }},
          {"the folder of its links' state is made",
           [](const fs::path& r) { fs::create_directory(r / "run/systemd/resolve/netif"); }},
          {"a link's state is replaced",
           [](const fs::path& r) {
               write(r / "run/systemd/resolve/netif/.#3abc", "SERVERS=10.77.0.9\n");
               fs::rename(r / "run/systemd/resolve/netif/.#3abc", r / "run/systemd/resolve/netif/3");
           }},
          {"a link's state goes", [](const fs::path& r) { fs::remove(r / "run/systemd/resolve/netif/3"); }}}},
        {"resolved's folders are replaced by ones made aside, and have their owner or mode changed",
         [](const fs::path& r) {
             write(r / "run/systemd/resolve/resolv.conf", "nameserver 10.77.0.1\n");
             write(r / "run/systemd/resolve/netif/3", "SERVERS=10.77.0.3\n");
             write(r / "run/systemd/resolve/netif.new/4", "SERVERS=10.77.0.4\n");
             write(r / "run/systemd/resolve.new/netif/5", "SERVERS=10.77.0.5\n");
         },
         {{"the links' folder is moved aside",
           [](const fs::path& r) { fs::rename(r / "run/systemd/resolve/netif", r / "run/systemd/resolve/netif.old"); }},
          {"a link's state is written in the folder moved aside",
           [](const fs::path& r) { write(r / "run/systemd/resolve/netif.old/6", "SERVERS=10.77.0.6\n"); }, false},
          {"a folder made aside takes its place",
           [](const fs::path& r) { fs::rename(r / "run/systemd/resolve/netif.new", r / "run/systemd/resolve/netif"); }},
          {"a link's state is written in the new folder",
           [](const fs::path& r) { write(r / "run/systemd/resolve/netif/7", "SERVERS=10.77.0.7\n"); }},
          {"the links' folder's mode changes",
           [](const fs::path& r) { fs::permissions(r / "run/systemd/resolve/netif", fs::perms(0777)); }},
          {"the links' folder's owner changes",
           [](const fs::path& r) { ASSERT_EQ(::chown((r / "run/systemd/resolve/netif").c_str(), 65534, 0), 0); }},
          {"resolved's folder's mode changes",
           [](const fs::path& r) { fs::permissions(r / "run/systemd/resolve", fs::perms(0777)); }},
          {"resolved's whole folder is swapped for one made aside",
           [](const fs::path& r) {
               fs::rename(r / "run/systemd/resolve", r / "run/systemd/resolve.old");
               fs::rename(r / "run/systemd/resolve.new", r / "run/systemd/resolve");
           }},
          {"a link's state is written in the new folder's links' folder",
           [](const fs::path& r) { write(r / "run/systemd/resolve/netif/8", "SERVERS=10.77.0.8\n"); }},
          {"nothing written in the old ones tells",
           [](const fs::path& r) {
               write(r / "run/systemd/resolve.old/resolv.conf", "nameserver 10.77.0.9\n");
               write(r / "run/systemd/resolve.old/netif/9", "SERVERS=10.77.0.9\n");
           },
           false},
          {"systemd's folder's owner changes",
           [](const fs::path& r) { ASSERT_EQ(::chown((r / "run/systemd").c_str(), 65534, 0), 0); }}}},
        {"resolv.conf leads through /var/run, a link to /run, as on Debian",
         [](const fs::path& r) {
             link(r / "var/run", "/run");
             link(r / "etc/resolv.conf", "/var/run/resolvconf/resolv.conf");
             write(r / "run/resolvconf/resolv.conf", "nameserver 10.1.1.1\n");
             write(r / "run/resolvconf.new/resolv.conf", "nameserver 10.1.1.2\n");
             fs::create_directories(r / "srv/run/resolvconf");
         },
         {{"the file is replaced in the folder the link leads to",
           [](const fs::path& r) {
               write(r / "run/resolvconf/.resolv.conf.new", "nameserver 10.1.1.3\n");
               fs::rename(r / "run/resolvconf/.resolv.conf.new", r / "run/resolvconf/resolv.conf");
           }},
          {"that folder is moved aside",
           [](const fs::path& r) { fs::rename(r / "run/resolvconf", r / "run/resolvconf.old"); }},
          {"a folder made aside takes its place",
           [](const fs::path& r) { fs::rename(r / "run/resolvconf.new", r / "run/resolvconf"); }},
          {"the file is written in it",
           [](const fs::path& r) { write(r / "run/resolvconf/resolv.conf", "nameserver 10.1.1.4\n"); }},
          {"the link on the way is replaced by one leading elsewhere, relative",
           [](const fs::path& r) {
               fs::create_symlink("../srv/run", r / "var/run.new");
               fs::rename(r / "var/run.new", r / "var/run");
           }},
          {"the file is written where it now leads",
           [](const fs::path& r) { write(r / "srv/run/resolvconf/resolv.conf", "nameserver 10.1.1.5\n"); }},
          {"the file is written where it no longer leads",
           [](const fs::path& r) { write(r / "run/resolvconf/resolv.conf", "nameserver 10.1.1.6\n"); }, false}}},
        {"more events than the kernel keeps: what was lost may be anything",
         [](const fs::path& r) { write(r / "etc/resolv.conf", "nameserver 10.1.1.1\n"); },
         {{"two files of other names have their mode set in turn until events are lost",
           [](const fs::path& r) {
               int kept = 16384;
               std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> kept;
               write(r / "etc/hosts", "");
               write(r / "etc/hostname", "");
               // Alternating, since the kernel merges an event with the same one just before it.
               for (int i = 0; i <= kept; ++i)
                   fs::permissions(r / (i % 2 ? "etc/hosts" : "etc/hostname"), fs::perms(0644));
           }}}},
    };
    for (const auto& c : cases) {
        testing::TempRoot root;
        c.layout(root.path());
        NameServerWatch watch(root.path());
        for (const auto& step : c.steps) {
            step.change(root.path());
            if (step.reported) {
                ASSERT_TRUE(serversChange(watch)) << c.name << ": " << step.what;
                // All the step's events were taken in at once: any report left is one the watch made
                // up, a reading wasted.
                EXPECT_FALSE(anythingReported(watch)) << c.name << ": " << step.what << ", reported again";
            } else {
                EXPECT_FALSE(anythingReported(watch)) << c.name << ": " << step.what;
            }
        }
    }
}

// The inotify watches this process holds, as the kernel lists them.
int watchesHeld() {
    int held = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) held += line.starts_with("inotify wd:") ? 1 : 0;
    }
    return held;
}

// resolved's links' folder replaced again and again, each old one kept: the watch holds a watch for
// each folder on the way now, and none for those it left, which would use up the user's watches.
TEST(NameServerWatch, FoldersThatLeftTheWayAreNoLongerWatched) {
    testing::TempRoot root;
    const auto folder = root.path() / "run/systemd/resolve";
    write(folder / "netif/3", "SERVERS=10.77.0.3\n");
    NameServerWatch watch(root.path());
    const int held = watchesHeld();
    ASSERT_GT(held, 0);
    for (int replaced = 1; replaced <= 20; ++replaced) {
        write(folder / "netif.new/3", "SERVERS=10.77.0." + std::to_string(replaced) + "\n");
        fs::rename(folder / "netif", folder / ("netif." + std::to_string(replaced)));
        fs::rename(folder / "netif.new", folder / "netif");
        ASSERT_TRUE(serversChange(watch)) << replaced;
        (void)anythingReported(watch);
        EXPECT_EQ(watchesHeld(), held) << replaced;
    }
}

// Writes each of `files`, opened before, while no descriptor is free, and has the watch take each
// change in; whether it reported each.
bool writtenShortOfDescriptors(NameServerWatch& watch, const std::vector<fs::path>& files) {
    std::vector<UniqueFd> opened;
    for (const auto& file : files)
        opened.emplace_back(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    (void)anythingReported(watch);
    testing::DescriptorsTaken taken;
    bool reported = true;
    for (auto& file : opened) {
        reported = file && ::write(file.get(), "SERVERS=10.77.0.4\n", 18) == 18 && reported;
        file.reset();
        reported = serversChange(watch) && reported;
    }
    return reported;
}

// A change that makes the watch walk its ways again while no descriptor is free: the watches held
// before stay, so a change after it is still seen, and the ways are walked again at the next look
// that the timing sets, with no change to start it, so a folder replaced later is followed too.
TEST(NameServerWatch, AWayWalkedAgainWithoutDescriptorsKeepsItsWatchesAndIsWalkedAgainLater) {
    const auto folder = [](const testing::TempRoot& root) { return root.path() / "run/systemd/resolve"; };
    {
        SCOPED_TRACE("the watches held before");
        testing::TempRoot root;
        write(folder(root) / "netif/3", "SERVERS=10.77.0.3\n");
        NameServerWatch watch(root.path(), {.lookAgainAfterCrowding = 60s});
        EXPECT_TRUE(writtenShortOfDescriptors(watch, {folder(root) / "netif/4", folder(root) / "netif/5"}))
            << "a change after a walk short of descriptors goes unseen";
        (void)anythingReported(watch);
        write(folder(root) / "netif/6", "SERVERS=10.77.0.6\n");
        EXPECT_TRUE(serversChange(watch));
    }
    {
        SCOPED_TRACE("the walk made again");
        testing::TempRoot root;
        write(folder(root) / "netif/3", "SERVERS=10.77.0.3\n");
        NameServerWatch watch(root.path(), {.lookAgainAfterCrowding = 100ms});
        ASSERT_TRUE(writtenShortOfDescriptors(watch, {folder(root) / "netif/4"}));
        (void)anythingReported(watch);
        EXPECT_TRUE(serversChange(watch)) << "no look again after a walk short of descriptors";
        (void)anythingReported(watch);
        write(folder(root) / "netif.new/3", "SERVERS=10.77.0.6\n");
        fs::rename(folder(root) / "netif", folder(root) / "netif.old");
        fs::rename(folder(root) / "netif.new", folder(root) / "netif");
        ASSERT_TRUE(serversChange(watch));
        (void)anythingReported(watch);
        write(folder(root) / "netif/7", "SERVERS=10.77.0.7\n");
        EXPECT_TRUE(serversChange(watch)) << "the new links' folder is not watched";
        EXPECT_FALSE(reports(
            watch, [](const Changes& changes) { return bool(changes); }, 300ms))
            << "the watch looks again with nothing left to walk";
    }
}

bool connects(NameServerWatch& watch) {
    return watch.connectBus(ResolvedLinks::within()) == NameServerWatch::Bus::connected;
}

// A change of resolved's servers is told twice: by its own resolv.conf, which the watch may see
// first, and by its announcement, which a call of resolved's that comes after it on the bus takes
// in. Whether it was reported; both are taken in then.
bool resolvedsChange(NameServerWatch& watch) {
    if (!serversChange(watch) || !watch.bus()->servers()) return false;
    (void)anythingReported(watch);
    return true;
}

// Another local user's process on the system bus: it cannot take resolved's name, but it can send
// any signal to any connection, which no match rule stops; also before resolved has started.
TEST(NameServerWatch, SignalsThatClaimToBeResolvedsOrTheBussButComeFromAnyoneElseWakeNothing) {
    for (const bool resolvedRuns : {true, false}) {
        SCOPED_TRACE(resolvedRuns ? "resolved runs" : "resolved has not started yet");
        testing::TempRoot root;
        write(root.path() / "etc/resolv.conf", "nameserver 127.0.0.53\n");
        auto bus = testing::systemBusBelow(root.path());
        std::optional<testing::FakeResolved> resolved;
        if (resolvedRuns) resolved.emplace(*bus);
        NameServerWatch watch(root.path());
        ASSERT_TRUE(connects(watch));
        std::unique_ptr<GDBusConnection, ConnectionRelease> forger(bus->connect());
        const char* own = g_dbus_connection_get_unique_name(forger.get());
        const auto targets = otherConnections(forger.get());
        ASSERT_GE(targets.size(), resolvedRuns ? 2u : 1u);

        for (int round = 0; round < 200; ++round) {
            for (const auto& target : targets) {
                GVariantBuilder changed;
                g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
                ASSERT_TRUE(g_dbus_connection_emit_signal(
                    forger.get(), target.c_str(), "/org/freedesktop/resolve1", "org.freedesktop.DBus.Properties",
                    "PropertiesChanged",
                    g_variant_new("(sa{sv}as)", "org.freedesktop.resolve1.Manager", &changed, nullptr), nullptr));
                // The bus's own word, that the forger now holds resolved's name.
                ASSERT_TRUE(g_dbus_connection_emit_signal(
                    forger.get(), target.c_str(), "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                    g_variant_new("(sss)", "org.freedesktop.resolve1", "", own), nullptr));
            }
        }
        // The bus has passed on all the forger sent once it answers the forger's next call.
        ASSERT_TRUE(g_dbus_connection_flush_sync(forger.get(), nullptr, nullptr));
        ASSERT_FALSE(otherConnections(forger.get()).empty());
        EXPECT_FALSE(anythingReported(watch)) << "a forged signal woke the watch";

        // Nor does anyone get an answer from the watch's connection: a call to it is passed over.
        // resolved's, which GLib serves, answers, given the time a loaded machine may take.
        const std::string resolvedName = watch.bus()->owner();
        std::vector<std::pair<std::string, std::future<bool>>> pings;
        for (const auto& target : targets)
            pings.emplace_back(target, std::async(std::launch::async, [&forger, target, resolvedName] {
                                   const int waitMs = target == resolvedName ? 10000 : 1000;
                                   GVariant* reply = g_dbus_connection_call_sync(
                                       forger.get(), target.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, waitMs, nullptr, nullptr);
                                   if (reply) g_variant_unref(reply);
                                   return reply != nullptr;
                               }));
        for (auto& [target, answered] : pings) {
            while (answered.wait_for(10ms) != std::future_status::ready) (void)anythingReported(watch);
            EXPECT_EQ(answered.get(), resolvedRuns && target == resolvedName) << target;
        }

        // resolved's own announcement still counts, and the bus's word on its name.
        if (resolvedRuns)
            resolved->setLinkDNS(3, {"2:10.77.0.6"});
        else
            resolved.emplace(*bus);
        EXPECT_TRUE(reports(watch, [&](const Changes& changes) { return resolvedRuns || changes.resolvedCame; }));
    }
}

// resolved on a bus of its own below a root whose resolv.conf leads to it, and a watch there.
struct ResolvedOnItsBus {
    testing::TempRoot root;
    std::unique_ptr<testing::PrivateBus> bus = [this] {
        write(root.path() / "etc/resolv.conf", "nameserver 127.0.0.53\n");
        return testing::systemBusBelow(root.path());
    }();
    testing::FakeResolved resolved{*bus};
    NameServerWatch watch{root.path()};
};

// Sends `count` forged announcements of resolved's to every other connection, and returns once
// the bus has passed them all on.
void forge(GDBusConnection* forger, int count) {
    const auto targets = otherConnections(forger);
    for (int i = 0; i < count; ++i) {
        for (const auto& target : targets) {
            GVariantBuilder changed;
            g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
            g_dbus_connection_emit_signal(
                forger, target.c_str(), "/org/freedesktop/resolve1", "org.freedesktop.DBus.Properties",
                "PropertiesChanged", g_variant_new("(sa{sv}as)", "org.freedesktop.resolve1.Manager", &changed, nullptr),
                nullptr);
        }
    }
    g_dbus_connection_flush_sync(forger, nullptr, nullptr);
    (void)otherConnections(forger);
}

// Bytes that came on the watch's connection and are not read yet.
std::size_t unread(const NameServerWatch& watch) {
    return watch.bus()->waiting();
}

// A look that read a few of others' messages and nothing else is followed by a rest, so a flood of
// them costs a wake per batch; a look that took in a change is not, nor one that read a batch as
// big as the socket holds, after which the bus may hold more that a rest would leave to pile up.
TEST(NameServerWatch, ItRestsAfterALookAtAFewOfOthersMessagesButNotAfterAChangeOrABigBatch) {
    ResolvedOnItsBus lab;
    auto& bus = *lab.bus;
    auto& resolved = lab.resolved;
    auto& watch = lab.watch;
    ASSERT_TRUE(connects(watch));
    std::unique_ptr<GDBusConnection, ConnectionRelease> forger(bus.connect());
    const auto look = [&] {
        pollfd readable{watch.descriptor(), POLLIN, 0};
        EXPECT_EQ(::poll(&readable, 1, 10000), 1) << "nothing came";
        return watch.consume();
    };

    forge(forger.get(), 3);
    EXPECT_FALSE(bool(look())) << "a forged signal was taken in";
    EXPECT_GT(watch.restAfterLook().count(), 0) << "no rest after a few of others' messages";
    EXPECT_FALSE(anythingReported(watch));

    resolved.setLinkDNS(3, {"2:10.77.0.6"});
    ASSERT_TRUE(resolvedsChange(watch));
    EXPECT_EQ(watch.restAfterLook().count(), 0) << "a rest after a change";

    // Many more than a look takes in; the look begins once more than a hundred wait in the socket.
    forge(forger.get(), 600);
    ASSERT_TRUE(testing::eventually([&] { return unread(watch) >= 128u * 256; }, 10s)) << unread(watch);
    EXPECT_FALSE(bool(look()));
    EXPECT_EQ(watch.restAfterLook().count(), 0) << "a rest after a big batch";
    EXPECT_FALSE(anythingReported(watch));
}

// How long a look lasts is the watch's timing's: one with no time at all reads a single batch of
// what waits and leaves the rest for the next look, telling of the crowding; one with ten seconds
// reads all of a few dozen at once, and the watch rests after it. Neither holds if a look takes its
// own time instead, however short or long.
TEST(NameServerWatch, ALookLastsAsLongAsItsTimingSays) {
    struct Case {
        const char* name;
        std::chrono::milliseconds lookAtMost;
        bool cutShort;
    };
    const Case cases[] = {{"no time", 0ms, true}, {"ten seconds", 10s, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        write(root.path() / "etc/resolv.conf", "nameserver 127.0.0.53\n");
        auto bus = testing::systemBusBelow(root.path());
        NameServerWatch watch(root.path(), {.lookAtMost = c.lookAtMost});
        ASSERT_TRUE(connects(watch));
        PeerConnection forger(bus->connect());
        const auto look = [&] {
            pollfd readable{watch.descriptor(), POLLIN, 0};
            EXPECT_EQ(::poll(&readable, 1, 10000), 1) << "nothing came";
            return watch.consume();
        };
        // The size of one, then five batches of them, all waiting before the look.
        forge(forger.get(), 1);
        ASSERT_TRUE(testing::eventually([&] { return unread(watch) > 0; }, 10s));
        const std::size_t one = unread(watch);
        EXPECT_FALSE(bool(look()));
        ASSERT_EQ(unread(watch), 0u);
        forge(forger.get(), 40);
        ASSERT_TRUE(testing::eventually([&] { return unread(watch) >= 40 * one; }, 10s)) << unread(watch);

        const auto first = look();
        EXPECT_FALSE(bool(first)) << "a forged signal was taken in";
        EXPECT_EQ(first.uncertain, c.cutShort);
        EXPECT_EQ(watch.restAfterLook().count() == 0, c.cutShort);
        int looks = 1;
        while (unread(watch) > 0 && looks < 100) {
            EXPECT_FALSE(bool(look()));
            ++looks;
        }
        if (c.cutShort)
            EXPECT_GE(looks, 5) << "a look read more than a batch";
        else
            EXPECT_EQ(looks, 1);
    }
}

// Others' messages that the bus passes on a few at a time, as it does while its queue for the
// connection fills, crowd the connection as surely as a batch does once many come within a second:
// the watch says so though each look finds only a few, and says when they are over.
TEST(NameServerWatch, OthersMessagesThatComeAFewAtATimeButManyASecondCrowdTheConnectionUntilTheyEnd) {
    ResolvedOnItsBus lab;
    auto& watch = lab.watch;
    ASSERT_TRUE(connects(watch));
    // 8 every millisecond, about 8,000 a second for 3 s; behind its times, the sender catches up.
    auto sent = std::async(std::launch::async, [&] {
        return testing::runProcess(
            {BUS_SIGNAL_SENDER_PATH, lab.bus->address(), "65534", "*", "trickle", "3000", "1000", "8"},
            {.timeout = 60s});
    });
    // Each look takes at once what has come, as the helper's queue does: a few each.
    EXPECT_TRUE(reports(watch, [](const Changes& changes) { return changes.uncertain; }))
        << "many a second, a few at a time, and no crowding told";
    const auto result = sent.get();
    ASSERT_TRUE(result.succeeded()) << result.err;
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(reports(watch, [](const Changes& changes) { return changes.settled; }))
        << "the end of the crowding was not told";
    // A second after the last crowded look, and at most a second later: two seconds' margin for a
    // loaded machine, far below the five a slower look again would take.
    const auto took = std::chrono::steady_clock::now() - ended;
    std::cout << "the end told " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the last sent\n";
    EXPECT_LT(took, 4s) << "the end of the crowding was told late";
}

// resolved starts after the watch, stops, and starts again without its saved state or with it: it
// may announce nothing, so its taking the name is what tells.
TEST(NameServerWatch, ResolvedTakingItsNameOnTheBusIsReportedAndItsNewConnectionIsHeard) {
    testing::TempRoot root;
    write(root.path() / "etc/resolv.conf", "nameserver 127.0.0.53\n");
    auto bus = testing::systemBusBelow(root.path());
    NameServerWatch watch(root.path());
    ASSERT_TRUE(connects(watch));
    const auto came = [](const Changes& changes) { return changes.resolvedCame && changes.servers; };
    std::string before;
    for (int start = 0; start < 3; ++start) {
        std::map<int, std::vector<std::string>> saved;
        if (start == 2) saved[3] = {"2:10.77.0.6"};
        testing::FakeResolved resolved(*bus, saved);
        ASSERT_TRUE(reports(watch, came)) << start;
        EXPECT_EQ(watch.bus()->running(), true);
        EXPECT_NE(watch.bus()->owner(), before) << "each start has a name of its own";
        before = watch.bus()->owner();
        // Its announcements come from a connection other than the one before: told by them alone.
        resolved.writeFiles(false);
        resolved.setLinkDNS(3, {"2:10.77.0.7"});
        ASSERT_TRUE(serversChange(watch)) << start;
    }
    // Gone, as the bus says: no owner, which is an answer.
    ASSERT_TRUE(serversChange(watch));
    EXPECT_EQ(watch.bus()->running(), false);
    EXPECT_EQ(watch.bus()->owner(), "");
}

// Where a bus's socket is, and how it answers: only the bus's silence is no answer.
TEST(NameServerWatch, ABusThatIsNotThereIsToldApartFromOneThatDoesNotAnswer) {
    testing::TempRoot root;
    NameServerWatch watch(root.path());
    EXPECT_EQ(watch.connectBus(ResolvedLinks::within()), NameServerWatch::Bus::absent);
    {
        std::optional<testing::SilentBus> silent(std::in_place, root.path());
        auto connected = std::async(std::launch::async, [&] { return watch.connectBus(ResolvedLinks::within(300ms)); });
        const bool inTime = connected.wait_for(3s) == std::future_status::ready;
        // Its socket goes, which ends a connection that would wait for ever: the watch sees the bus
        // come and go.
        silent.reset();
        EXPECT_TRUE(inTime) << "the deadline ends the authentication";
        EXPECT_EQ(connected.get(), NameServerWatch::Bus::unanswered);
    }
    ASSERT_TRUE(serversChange(watch));
    {
        auto bus = testing::systemBusBelow(root.path());
        ASSERT_TRUE(serversChange(watch)) << "the bus's socket was made";
        ASSERT_TRUE(connects(watch));
        testing::FakeResolved resolved(*bus, {}, {"*"});
        ASSERT_TRUE(reports(watch, [](const Changes& changes) { return changes.resolvedCame; }));
        // resolved holds its name but answers nothing: a call that gets no answer is no refusal.
        auto servers =
            std::async(std::launch::async, [&] { return watch.bus()->servers(ResolvedLinks::within(300ms)); });
        const bool inTime = servers.wait_for(3s) == std::future_status::ready;
        resolved.refuse("GetAll");
        resolved.answer();  // ends a call that would wait for ever
        EXPECT_TRUE(inTime) << "the deadline ends the call";
        const auto answered = servers.get();
        ASSERT_FALSE(answered.has_value());
        EXPECT_EQ(answered.error(), ResolvedLinks::CallError::noAnswer);
        EXPECT_EQ(watch.bus()->running(), true);
        EXPECT_EQ(watch.bus()->servers().error(), ResolvedLinks::CallError::refused);
    }
    // The bus ended: the connection with it.
    EXPECT_TRUE(reports(watch, [](const Changes& changes) { return changes.busLost; }));
    EXPECT_EQ(watch.bus(), nullptr);
}

// Resident memory of this process in KiB, and its peak since the last reset.
std::pair<long, long> residentAndPeak() {
    std::ifstream status("/proc/self/status");
    long resident = 0;
    long peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) resident = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    return {resident, peak};
}

// Any local user may send a signal of up to the bus's 32 MiB to any connection. Those of the most
// elements the bytes hold cost a full decoding a gigabyte: the watch reads only who sent them.
TEST(NameServerWatch, AStrangersHugeSignalsCostTheWatchNoMemoryOfTheirSize) {
#ifdef VELORA_ADDRESS_SANITIZER
    // The sanitizer holds freed blocks back and shadows every one: resident memory there is its own.
    GTEST_SKIP() << "resident memory is the sanitizer's";
#endif
    // Memory as the helper's process keeps it: with glibc's threshold left to rise after the first
    // big block is freed, later big messages come from an arena that need not give them back.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ResolvedOnItsBus lab;
    auto& bus = *lab.bus;
    auto& resolved = lab.resolved;
    auto& watch = lab.watch;
    ASSERT_TRUE(connects(watch));
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
    const long before = residentAndPeak().first;
    struct Send {
        const char* type;
        long bytes;
        int count;
    };
    const auto began = std::chrono::steady_clock::now();
    int reported = 0;
    for (const auto& send : {Send{"aay", 30l << 20, 1}, Send{"as", 16l << 20, 3}}) {
        auto sent = std::async(std::launch::async, [&] {
            return testing::runProcess({BUS_SIGNAL_SENDER_PATH, bus.address(), "65534", "*", "big", send.type,
                                        std::to_string(send.bytes), std::to_string(send.count)},
                                       {.timeout = 60s});
        });
        while (sent.wait_for(0s) != std::future_status::ready) {
            pollfd readable{watch.descriptor(), POLLIN, 0};
            if (::poll(&readable, 1, 50) == 1) {
                const auto changes = watch.consume();
                EXPECT_FALSE(changes.resolvedCame || changes.busLost) << send.type;
                reported += changes.servers ? 1 : 0;
            }
        }
        const auto result = sent.get();
        ASSERT_TRUE(result.succeeded()) << result.err;
    }
    // None taken for resolved's: the servers are only to be read again once a second while the
    // signals crowd the connection.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    EXPECT_LE(reported, seconds.count() + 2);
    // resolved's next announcement comes after them all, and is heard.
    resolved.setLinkDNS(3, {"2:10.77.0.6"});
    ASSERT_TRUE(serversChange(watch));
    // resolved's file may tell of the change before the last signals are read: "after" is once the
    // watch has taken in all that came.
    long after = 0;
    long peak = 0;
    testing::eventually(
        [&] {
            pollfd readable{watch.descriptor(), POLLIN, 0};
            while (::poll(&readable, 1, 0) == 1) (void)watch.consume();
            std::tie(after, peak) = residentAndPeak();
            return after - before <= 4 * 1024;
        },
        5s);
    std::cout << "resident before " << before << " KiB, peak " << peak << " KiB, after " << after << " KiB\n";
    // Passed over as they came, a block at a time: none of them was ever held whole.
    EXPECT_LE(peak - before, 4 * 1024) << "peak";
    EXPECT_LE(after - before, 4 * 1024) << "after";
}

}  // namespace
}  // namespace velora::netconfig

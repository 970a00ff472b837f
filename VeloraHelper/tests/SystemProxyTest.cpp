#include "VeloraHelper/SystemProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/ProxyStoreSnapshot.h"
#include "VeloraHelper/tests/FakeProxyServices.h"
#include "VeloraShared/SystemProxySnapshot/SystemProxySnapshot.h"
#include "platform/desktopproxy/ProxyTranslation.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/syslog/CapturingLogSink.h"
#include "testsupport/AddressSanitizer.h"
#include "testsupport/ChildBody.h"
#include "testsupport/DescriptorsTaken.h"
#include "testsupport/Eventually.h"
#include "testsupport/HoldingChild.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using plist::PlistArray;
using plist::PlistDict;
using plist::PlistValue;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// The user's own settings, in GNOME's keys: an HTTP proxy, a PAC address that must survive,
// exceptions; every other key at its default.
PlistDict userProxies() {
    return PlistDict{{"mode", "manual"},
                     {"http/host", "10.0.0.1"},
                     {"http/port", 3128},
                     {"autoconfig-url", "http://pac.example/proxy.pac"},
                     {"ignore-hosts", PlistArray{"*.local"}}};
}

// Takes the lock file (the only argument), says so on descriptor 3 and keeps it until killed.
const velora::testing::ChildBody holdLock("system-proxy.hold-lock",
                                          [](const velora::testing::ChildBody::Arguments& arguments) {
                                              int fd = ::open(arguments.at(0).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                                                              0600);  // kept by the child
                                              if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(3, "h", 1) != 1)
                                                  return 2;
                                              for (;;) ::pause();
                                          });

// Holds the preferences lock from another process until destroyed.
class ForeignLock {
public:
    explicit ForeignLock(const std::filesystem::path& lockFile) : holder_(0, 0, holdLock.program({lockFile})) {}

private:
    velora::testing::HoldingChild holder_;
};

// Stores whose write that ends without an answer leaves the helper no descriptor to make, also in
// place of one it closes later, until given back.
class StarvingProxyServices : public velora::testing::FakeProxyServices {
public:
    std::optional<std::vector<std::string>> write(const std::string& id,
                                                  const plist::PlistDict& changes) const override {
        auto unwritten = FakeProxyServices::write(id, changes);
        if (!unwritten) taken_.emplace();
        return unwritten;
    }
    // On the thread that took them, so no pass runs meanwhile.
    void giveBack() { taken_.reset(); }

private:
    mutable std::optional<velora::testing::NoNewDescriptors> taken_;
};

// Stores that keep the journal as it was while the write to one of them ran: what a helper that
// ended then (cut off at its stop's limit, killed) leaves on disk.
class JournalDuringAWrite : public velora::testing::FakeProxyServices {
public:
    JournalDuringAWrite(std::filesystem::path journal, std::string store)
        : journal_(std::move(journal)), store_(std::move(store)) {}

    std::optional<std::vector<std::string>> write(const std::string& id,
                                                  const plist::PlistDict& changes) const override {
        if (id == store_ && !left_) left_ = files::readAll(journal_, 1 << 20);
        return FakeProxyServices::write(id, changes);
    }
    const std::optional<Bytes>& left() const { return left_; }

private:
    std::filesystem::path journal_;
    std::string store_;
    mutable std::optional<Bytes> left_;
};

class SystemProxyTest : public ::testing::Test {
protected:
    velora::testing::TempRoot root;
    std::filesystem::path journalFolder = HelperPaths(root.path()).journal().parent_path();
    std::shared_ptr<syslog::CapturingLogSink> log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue{"com.tesmora.helper.core"};

    std::shared_ptr<velora::testing::FakeProxyServices> services =
        std::make_shared<velora::testing::FakeProxyServices>();

    void SetUp() override {
        files::mkdir(journalFolder, 0700, true);
        files::mkdir(HelperPaths(root.path()).runRoot().parent_path(), 0755, true);
    }

    // Every store of the fake holds GNOME's keys.
    std::shared_ptr<SystemProxy> makeProxy() {
        return SystemProxy::create({root.path(), 50ms, log, services,
                                    [](const std::string&) { return &desktopproxy::ProxyStoreKind::gnome(); }});
    }

    // In the helper's run folder, which the first pass makes when it is missing.
    std::filesystem::path lockFile() {
        auto file = makeProxy()->lockFile();
        if (!files::isPresent(file.parent_path())) files::mkdir(file.parent_path(), 0700);
        return file;
    }

    // A store of the user; a disabled service, or one without proxies, is a store that is not there.
    void addService(const std::string& id, bool enabled, std::optional<PlistDict> proxies) {
        services->set(id, enabled && proxies.has_value(), proxies.value_or(PlistDict{}));
    }

    // What the user or another program changes in a store.
    void editService(const std::string& id, const std::function<void(PlistDict&)>& edit) {
        auto proxies = services->proxiesOf(id);
        ASSERT_TRUE(proxies.has_value());
        edit(*proxies);
        services->set(id, true, *proxies);
    }

    std::optional<PlistValue> proxiesOf(const std::string& id) {
        auto present = services->present();
        if (std::find(present.begin(), present.end(), id) == present.end()) return std::nullopt;
        return PlistValue(*services->proxiesOf(id));
    }

    std::filesystem::path journal() const { return journalFolder / "proxy-state.plist"; }

    PlistDict journalContents() { return *plist::parse(files::readAll(journal(), 1 << 20)).as<PlistDict>(); }

    PlistDict preferencesBytes() { return services->snapshot(); }

    // Runs on the manager's queue, as the daemon does, so timer ticks never overlap the call.
    void onQueue(const std::function<void()>& call) { queue.sync(call); }

    std::exception_ptr failureOf(const std::function<void()>& call) {
        std::exception_ptr error;
        onQueue([&] {
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
        });
        return error;
    }

    static bool isPreferencesFailure(const std::exception_ptr& error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const SystemProxy::Failure& failure) {
            return failure.value == SystemProxy::Failure::Case::preferences;
        } catch (...) {
        }
        return false;
    }

    std::vector<std::string> asideFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(journalFolder)) {
            std::string name = entry.path().filename();
            if (name.starts_with("proxy-state.plist.invalid-")) names.push_back(name);
        }
        return names;
    }
};

TEST_F(SystemProxyTest, PortsOutsideTheRangeFailBeforeAnythingIsTouched) {
    addService("ETH", true, userProxies());
    auto before = preferencesBytes();
    auto proxy = makeProxy();
    for (std::int64_t port : {1023, 65536, 0, -1}) {
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->install(port, queue, {}); }))) << port;
    }
    EXPECT_FALSE(files::isPresent(journal()));
    EXPECT_EQ(preferencesBytes(), before);
    EXPECT_FALSE(proxy->port().has_value());
}

TEST_F(SystemProxyTest, NoEnabledServiceWithProxiesFailsWithoutAJournal) {
    addService("OFF", false, userProxies());
    addService("BARE", true, std::nullopt);
    auto proxy = makeProxy();
    EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->install(7890, queue, {}); })));
    EXPECT_FALSE(files::isPresent(journal()));
    EXPECT_EQ(services->proxiesOf("OFF"), userProxies());
}

TEST_F(SystemProxyTest, InstallPointsEveryEnabledServiceAtThePortAndJournalsTheSettingsFromBefore) {
    addService("ETH", true, userProxies());
    addService("WIFI", true, PlistDict{});
    addService("OFF", false, userProxies());
    addService("BARE", true, std::nullopt);
    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });

    for (const char* id : {"ETH", "WIFI"}) {
        auto applied = proxiesOf(id);
        ASSERT_TRUE(applied.has_value()) << id;
        const auto& dict = *applied->as<PlistDict>();
        for (const char* kind : {"http", "https", "socks"}) {
            EXPECT_EQ(dict.at(std::string(kind) + "/host"), PlistValue("127.0.0.1")) << id << kind;
            EXPECT_EQ(dict.at(std::string(kind) + "/port"), PlistValue(7890)) << id << kind;
        }
        EXPECT_EQ(dict.at("mode"), PlistValue("manual")) << id;
        EXPECT_EQ(dict.at("ignore-hosts"), PlistValue(PlistArray{})) << id;
    }
    EXPECT_EQ(proxiesOf("ETH")->as<PlistDict>()->at("autoconfig-url"), PlistValue("http://pac.example/proxy.pac"));
    EXPECT_EQ(services->proxiesOf("OFF"), userProxies());
    EXPECT_EQ(proxiesOf("BARE"), std::nullopt);

    // The journal: a binary property list, owner-only, one record per changed service.
    Bytes raw = files::readAll(journal(), 1 << 20);
    EXPECT_EQ(toString(ByteView(raw).first(8)), "bplist00");
    EXPECT_EQ(files::lstat(journal()).mode, 0600u);
    EXPECT_EQ(files::lstat(journal()).uid, ::geteuid());
    PlistDict records = journalContents();
    ASSERT_THAT(records, SizeIs(2));
    const auto& eth = *records.at("ETH").as<PlistDict>();
    EXPECT_EQ(eth.at("before"), PlistValue(userProxies()));
    EXPECT_EQ(eth.at("applied"), *proxiesOf("ETH"));
    EXPECT_EQ(records.at("WIFI").as<PlistDict>()->at("before"), PlistValue(PlistDict{}));
}

TEST_F(SystemProxyTest, TheJournalIsWrittenBeforeAnySetting) {
    addService("ETH", true, userProxies());
    // The journal cannot be written: a file stands where its folder should be.
    std::filesystem::rename(journalFolder, journalFolder.string() + ".away");
    files::writeAtomic(journalFolder, toBytes("not a folder"), 0600);
    auto before = preferencesBytes();
    auto proxy = makeProxy();
    EXPECT_NE(failureOf([&] { proxy->install(7890, queue, {}); }), nullptr);
    EXPECT_EQ(preferencesBytes(), before);
    EXPECT_FALSE(proxy->port().has_value());
    files::unlink(journalFolder);
    std::filesystem::rename(journalFolder.string() + ".away", journalFolder);
}

TEST_F(SystemProxyTest, ServicesThatAppearOrAreEnabledLaterArePickedUpByTheTimer) {
    addService("ETH", true, userProxies());
    addService("LATER", false, PlistDict{{"http/port", 0}});
    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });

    addService("NEW", true, PlistDict{});
    addService("NEVER", false, PlistDict{});
    services->set("LATER", true, PlistDict{{"http/port", 0}});

    // The journal is written before the settings, so wait for the settings.
    auto changed = [&](const char* id) {
        auto proxies = proxiesOf(id);
        return proxies && proxies->as<PlistDict>()->contains("socks/port");
    };
    EXPECT_TRUE(eventually([&] { return changed("NEW") && changed("LATER"); }));
    EXPECT_THAT(journalContents(), SizeIs(3));
    EXPECT_THAT(journalContents(), ::testing::Contains(::testing::Key("LATER")));
    EXPECT_THAT(journalContents(), ::testing::Contains(::testing::Key("NEW")));
    EXPECT_EQ(proxiesOf("NEW")->as<PlistDict>()->at("socks/port"), PlistValue(7890));
    EXPECT_EQ(services->proxiesOf("NEVER"), PlistDict{});
    EXPECT_EQ(journalContents().at("LATER").as<PlistDict>()->at("before"), PlistValue(PlistDict{{"http/port", 0}}));

    onQueue([&] { proxy->restore(); });
    EXPECT_EQ(proxiesOf("LATER"), PlistValue(PlistDict{{"http/port", 0}}));
    EXPECT_EQ(proxiesOf("NEW"), PlistValue(PlistDict{}));
}

TEST_F(SystemProxyTest, ARecordedServiceIsNeverWrittenAgainAndTheUsersChangesSurviveTheRestore) {
    addService("ETH", true, userProxies());
    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });

    // While connected the user switches the proxy off, and nothing else.
    editService("ETH", [](PlistDict& proxies) { proxies["mode"] = "none"; });
    std::this_thread::sleep_for(200ms);  // several ticks
    EXPECT_EQ(proxiesOf("ETH")->as<PlistDict>()->at("mode"), PlistValue("none"));

    onQueue([&] { proxy->restore(); });
    // The user's switch stays; every key they did not touch is theirs again, and those that were at
    // their defaults are so again.
    auto expected = userProxies();
    expected["mode"] = "none";
    EXPECT_EQ(proxiesOf("ETH"), PlistValue(expected));
    EXPECT_FALSE(files::isPresent(journal()));
    EXPECT_FALSE(proxy->hasRecords());
}

TEST_F(SystemProxyTest, AServiceRemovedWhileInstalledIsSkippedAtRestore) {
    addService("ETH", true, userProxies());
    addService("GONE", true, PlistDict{});
    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });
    services->remove("GONE");
    EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
    EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
    EXPECT_FALSE(proxy->hasRecords());
    EXPECT_FALSE(files::isPresent(journal()));
}

TEST_F(SystemProxyTest, AJournalLeftByAKilledHelperIsRestoredAtTheNextStart) {
    addService("ETH", true, userProxies());
    {
        auto crashed = makeProxy();
        onQueue([&] { crashed->install(7890, queue, {}); });
    }  // gone without a restore
    ASSERT_TRUE(files::isPresent(journal()));
    ASSERT_NE(proxiesOf("ETH"), PlistValue(userProxies()));

    auto next = makeProxy();
    next->recover();
    EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
    EXPECT_FALSE(files::isPresent(journal()));
    EXPECT_THAT(log->lines(), ElementsAre());
}

// An earlier build journaled proxies dictionaries and wrote the settings they stand for: its
// journal is still put back, key by key.
TEST_F(SystemProxyTest, AJournalOfAnEarlierBuildIsPutBack) {
    const PlistDict before{{"HTTPEnable", 1},
                           {"HTTPProxy", "10.0.0.1"},
                           {"HTTPPort", 3128},
                           {"ProxyAutoConfigURLString", "http://pac.example/proxy.pac"},
                           {"ExceptionsList", PlistArray{"*.local"}}};
    const PlistDict applied = SystemProxySnapshot::applying(before, 7890);
    auto written = desktopproxy::ProxyTranslation::toGnomeValues(desktopproxy::ProxyTranslation::toSettings(applied));
    written["http/port"] = 8080;  // the user's own change while connected
    addService("ETH", true, written);
    files::writeAtomic(journal(),
                       plist::toBinary(PlistDict{{"ETH", PlistDict{{"before", before}, {"applied", applied}}}}), 0600);

    makeProxy()->recover();
    auto expected = desktopproxy::ProxyTranslation::toGnomeValues(desktopproxy::ProxyTranslation::toSettings(before));
    expected["http/port"] = 8080;
    EXPECT_EQ(proxiesOf("ETH"), PlistValue(expected));
    EXPECT_FALSE(files::isPresent(journal()));
    EXPECT_THAT(asideFiles(), SizeIs(0));
}

// KDE's automatic modes differ in their type: a script's address is 2, discovery 3.
TEST_F(SystemProxyTest, AJournalOfAnEarlierBuildIsPutBackForKdeInEveryMode) {
    const PlistDict none{{"httpProxy", ""}, {"httpsProxy", ""}, {"socksProxy", ""}, {"NoProxyFor", ""}};
    auto with = [&](PlistDict values) {
        values.insert(none.begin(), none.end());
        return values;
    };
    struct Case {
        const char* name;
        PlistDict before;
        PlistDict kde;
    };
    const Case cases[] = {
        {"a script's address",
         {{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", "http://pac.example/proxy.pac"}},
         with({{"ProxyType", "2"}, {"Proxy Config Script", "http://pac.example/proxy.pac"}})},
        {"discovery", {{"ProxyAutoDiscoveryEnable", 1}}, with({{"ProxyType", "3"}})},
        {"manual",
         {{"HTTPEnable", 1},
          {"HTTPProxy", "10.0.0.1"},
          {"HTTPPort", 3128},
          {"ExceptionsList", PlistArray{"*.local", "lan"}}},
         with({{"ProxyType", "1"}, {"httpProxy", "http://10.0.0.1 3128"}, {"NoProxyFor", "*.local,lan"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PlistDict applied = SystemProxySnapshot::applying(c.before, 7890);
        addService("kde", true,
                   desktopproxy::ProxyTranslation::toKdeValues(desktopproxy::ProxyTranslation::toSettings(applied)));
        files::writeAtomic(journal(),
                           plist::toBinary(PlistDict{{"kde", PlistDict{{"before", c.before}, {"applied", applied}}}}),
                           0600);
        SystemProxy::create({root.path(), 50ms, log, services})->recover();
        EXPECT_EQ(proxiesOf("kde"), PlistValue(c.kde));
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

TEST_F(SystemProxyTest, AnEmptyJournalRestoresNothingAndStays) {
    addService("ETH", true, userProxies());
    files::writeAtomic(journal(), plist::toBinary(PlistDict{}), 0600);
    auto before = preferencesBytes();
    makeProxy()->recover();
    EXPECT_TRUE(files::isPresent(journal()));
    EXPECT_EQ(preferencesBytes(), before);
}

TEST_F(SystemProxyTest, AJournalOfTheWrongShapeIsMovedAsideAndLogged) {
    PlistDict goodRecord{{"before", PlistDict{}}, {"applied", PlistDict{}}};
    struct Case {
        const char* name;
        Bytes contents;
    } cases[] = {
        {"not a property list", toBytes("garbage")},
        {"root an array", plist::toBinary(PlistArray{goodRecord})},
        {"record not a dictionary", plist::toBinary(PlistDict{{"ETH", "x"}})},
        {"record without before", plist::toBinary(PlistDict{{"ETH", PlistDict{{"applied", PlistDict{}}}}})},
        {"applied not a dictionary",
         plist::toBinary(PlistDict{{"A", goodRecord}, {"ETH", PlistDict{{"before", PlistDict{}}, {"applied", 1}}}})},
    };
    addService("ETH", true, userProxies());
    auto before = preferencesBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : asideFiles()) files::unlink(journalFolder / name);
        files::writeAtomic(journal(), c.contents, 0644);
        auto linesBefore = log->lines().size();

        auto proxy = makeProxy();
        EXPECT_NO_THROW(proxy->recover());

        EXPECT_FALSE(files::isPresent(journal()));
        EXPECT_FALSE(proxy->hasRecords());
        auto aside = asideFiles();
        ASSERT_THAT(aside, SizeIs(1));
        EXPECT_THAT(aside[0], ::testing::MatchesRegex(R"(proxy-state\.plist\.invalid-[0-9]{8}T[0-9]{6}Z)"));
        EXPECT_EQ(files::readAll(journalFolder / aside[0], 1 << 20), c.contents);
        EXPECT_EQ(files::lstat(journalFolder / aside[0]).mode, 0600u);
        auto lines = log->lines();
        ASSERT_EQ(lines.size(), linesBefore + 1);
        EXPECT_THAT(lines.back(), ::testing::StartsWith("com.tesmora.mac/CoreStartup: "));
        EXPECT_THAT(lines.back(), HasSubstr(aside[0]));
        EXPECT_EQ(preferencesBytes(), before);
    }
}

TEST_F(SystemProxyTest, TwoInvalidJournalsInOneSecondKeepBothCopies) {
    for (int i = 0; i < 2; ++i) {
        files::writeAtomic(journal(), toBytes("garbage " + std::to_string(i)), 0600);
        makeProxy()->recover();
    }
    EXPECT_THAT(asideFiles(), SizeIs(2));
}

TEST_F(SystemProxyTest, RestoreWithoutRecordsTouchesNothing) {
    files::writeAtomic(journal(), toBytes("left alone"), 0600);
    ForeignLock lock(lockFile());  // not even the lock may be needed
    EXPECT_EQ(failureOf([&] { makeProxy()->restore(); }), nullptr);
    EXPECT_EQ(toString(files::readAll(journal(), 100)), "left alone");
}

TEST_F(SystemProxyTest, InstallOverAnEarlierJournalFirstPutsTheEarlierSettingsBack) {
    addService("ETH", true, userProxies());
    {
        auto crashed = makeProxy();
        onQueue([&] { crashed->install(7000, queue, {}); });
    }
    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });
    // The journal's "before" is the user's own settings, not those of the earlier run.
    EXPECT_EQ(journalContents().at("ETH").as<PlistDict>()->at("before"), PlistValue(userProxies()));
    EXPECT_EQ(proxiesOf("ETH")->as<PlistDict>()->at("http/port"), PlistValue(7890));
    onQueue([&] { proxy->restore(); });
    EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
}

TEST_F(SystemProxyTest, ThePreferencesLockHeldElsewhereFailsInstallAndTicksButRestoreCanRetry) {
    addService("ETH", true, userProxies());
    auto proxy = makeProxy();
    {
        ForeignLock lock(lockFile());
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->install(7890, queue, {}); })));
        EXPECT_FALSE(files::isPresent(journal()));
    }

    std::atomic<int> failures = 0;
    onQueue([&] { proxy->install(7890, queue, [&] { ++failures; }); });
    {
        ForeignLock lock(lockFile());
        EXPECT_TRUE(eventually([&] { return failures >= 2; }));  // the timer goes on after a failure

        // A restore that cannot lock keeps records and journal; the timer is stopped all the same.
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->restore(); })));
        EXPECT_TRUE(proxy->hasRecords());
        EXPECT_TRUE(files::isPresent(journal()));
        int afterRestore = failures;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(failures, afterRestore);

        // Recovery at start-up with the lock held elsewhere is a transient failure: the journal stays.
        auto next = makeProxy();
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { next->recover(); })));
        EXPECT_TRUE(files::isPresent(journal()));
        EXPECT_THAT(asideFiles(), SizeIs(0));
    }
    EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
    EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
    EXPECT_FALSE(files::isPresent(journal()));
}

TEST_F(SystemProxyTest, AnythingButARegularFileAtTheJournalsNameIsMovedAsideWithoutBlocking) {
    files::mkdir(journalFolder / "elsewhere", 0700);
    const auto target = journalFolder / "elsewhere/target";
    files::writeAtomic(target, plist::toBinary(PlistDict{}), 0644);
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0); }},
        {"a link", [&] { std::filesystem::create_symlink(target, journal()); }},
        {"a folder", [&] { files::mkdir(journal(), 0700); }},
    };
    addService("ETH", true, userProxies());
    auto before = preferencesBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : asideFiles()) std::filesystem::remove_all(journalFolder / name);
        c.make();
        auto proxy = makeProxy();
        EXPECT_NO_THROW(proxy->recover());  // a FIFO opened for reading would block here
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(journal())));
        EXPECT_THAT(asideFiles(), SizeIs(1));
        EXPECT_FALSE(proxy->hasRecords());
        EXPECT_EQ(preferencesBytes(), before);
    }
    EXPECT_EQ(files::lstat(target).mode, 0644u) << "a link's target is never touched";
}

TEST_F(SystemProxyTest, TemporariesOfAnInterruptedJournalWriteAreRemovedAtRecovery) {
    addService("ETH", true, userProxies());
    const auto left = journalFolder / ".proxy-state.plist.a1B2c3";
    files::writeAtomic(left, toBytes("half a journal"), 0600);
    const auto unrelated = journalFolder / ".proxy-state.plist.keep-me";
    files::writeAtomic(unrelated, toBytes("not ours"), 0600);
    makeProxy()->recover();
    EXPECT_FALSE(files::isPresent(left));
    EXPECT_TRUE(files::isPresent(unrelated));
}

TEST_F(SystemProxyTest, TheTimerDoesNothingOnceTheObjectIsGone) {
    addService("ETH", true, userProxies());
    std::atomic<int> failures = 0;
    {
        auto proxy = makeProxy();
        onQueue([&] { proxy->install(7890, queue, [&] { ++failures; }); });
    }
    ForeignLock lock(lockFile());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

TEST_F(SystemProxyTest, ATickThatFindsNothingNewReadsAndWritesNoStore) {
    addService("ETH", true, userProxies());
    auto proxy = makeProxy();
    onQueue([&] { proxy->install(7890, queue, {}); });
    const int reads = services->reads, writes = services->writes, looks = services->looks;
    // Every tick looks for new stores; none reads or writes one (with the real stores, a child
    // process each).
    ASSERT_TRUE(eventually([&] { return services->looks >= looks + 3; }));
    onQueue([] {});
    EXPECT_EQ(services->reads, reads);
    EXPECT_EQ(services->writes, writes);

    // A store that appears is read and written once, then left alone again.
    addService("KDE", true, PlistDict{});
    ASSERT_TRUE(eventually([&] { return services->writes == writes + 1; }));
    const int looksAfter = services->looks;
    ASSERT_TRUE(eventually([&] { return services->looks >= looksAfter + 3; }));
    onQueue([] {});
    EXPECT_EQ(services->reads, reads + 1);
    EXPECT_EQ(services->writes, writes + 1);
    onQueue([&] { proxy->restore(); });
}

TEST_F(SystemProxyTest, AStoreThatCannotBeReadFailsTheInstallAndChangesNothing) {
    addService("ETH", true, userProxies());
    const auto before = preferencesBytes();
    services->failReads = true;
    auto proxy = makeProxy();
    EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->install(7890, queue, {}); })));
    services->failReads = false;
    EXPECT_EQ(preferencesBytes(), before);
    // Nothing was written, so the restore that follows the failure has nothing to undo.
    EXPECT_FALSE(files::isPresent(journal()));
    EXPECT_FALSE(proxy->hasRecords());
    EXPECT_FALSE(proxy->port().has_value());
}

// A write that ended without an answer may have landed, or may land later: a start that fails so
// is put back as a stop is, and its journal stays until that has been done.
TEST_F(SystemProxyTest, AStartWhoseWriteEndedWithoutAnAnswerIsPutBackOrKeepsItsJournal) {
    struct Case {
        const char* name;
        std::function<void()> failWrite;
        bool restoredAtOnce;
    };
    const Case cases[] = {
        // dconf's service still holds the switch when the restore reads: the values from before.
        {"the switch lands after the restore has read", [&] { services->holdNextWrite = true; }, true},
        {"the store takes no write", [&] { services->failWrites = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addService("ETH", true, userProxies());
        const auto before = preferencesBytes();
        auto proxy = makeProxy();
        c.failWrite();
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->install(7890, queue, {}); })));
        EXPECT_FALSE(proxy->port().has_value());
        EXPECT_EQ(files::isPresent(journal()), !c.restoredAtOnce);
        EXPECT_EQ(proxy->hasRecords(), !c.restoredAtOnce);
        services->failWrites = false;
        if (!c.restoredAtOnce) {
            EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
        }
        services->landHeldWrites();
        EXPECT_EQ(preferencesBytes(), before);
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

// A helper that ended while its switch had no answer leaves the journal marked so: the recovery
// writes the switched keys back even where they read as before, after the switch that lands late.
// Where the switch did land and the user changed a key since, that key is the user's.
TEST_F(SystemProxyTest, ARecoveryAfterASwitchWithoutAnAnswerWritesTheSwitchedKeysBackAfterIt) {
    struct Case {
        const char* name;
        bool landsLate;
        // What the user changed after the switch landed.
        PlistDict edited;
    };
    const Case cases[] = {
        {"the switch lands after the recovery has read", true, {}},
        {"the switch landed and the user changed a key since", false, {{"http/port", 8080}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addService("ETH", true, userProxies());
        const auto applied = ProxyStoreSnapshot::applying(desktopproxy::ProxyStoreKind::gnome(), userProxies(), 7890);
        // The killed helper's switch, still held by the store, and its journal.
        services->holdNextWrite = true;
        ASSERT_FALSE(services->write("ETH", desktopproxy::StoreChange{applied, {}}.toPlist()));
        const PlistDict record{{"before", userProxies()}, {"applied", applied}, {"format", 2}, {"unsure", true}};
        files::writeAtomic(journal(), plist::toBinary(PlistDict{{"ETH", record}}), 0600);
        if (!c.landsLate) {
            services->landHeldWrites();
            editService("ETH", [&](PlistDict& proxies) {
                for (const auto& [key, value] : c.edited) proxies[key] = value;
            });
        }

        makeProxy()->recover();
        services->landHeldWrites();
        auto expected = userProxies();
        for (const auto& [key, value] : c.edited) expected[key] = value;
        EXPECT_EQ(proxiesOf("ETH"), PlistValue(expected));
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

// A helper that ends while a switch's write has not answered, which may then land any time, leaves
// the switch journaled as unsure: the next start writes every switched key back after it, for a
// start's switch as for a tick's, and puts back a switch that had answered as well.
TEST_F(SystemProxyTest, AHelperThatEndsWhileASwitchHasNoAnswerLeavesItForTheNextStartToPutBack) {
    const auto applied = ProxyStoreSnapshot::applying(desktopproxy::ProxyStoreKind::gnome(), userProxies(), 7890);
    for (const bool byATick : {false, true}) {
        SCOPED_TRACE(byATick ? "a tick's switch" : "a start's switch");
        auto ending = std::make_shared<JournalDuringAWrite>(journal(), "KDE");
        services = ending;
        addService("ETH", true, userProxies());
        if (!byATick) addService("KDE", true, userProxies());
        auto proxy = makeProxy();
        onQueue([&] { proxy->install(7890, queue, {}); });
        if (byATick) addService("KDE", true, userProxies());
        const auto written = [&] {
            bool seen = false;
            onQueue([&] { seen = ending->left().has_value(); });
            return seen;
        };
        ASSERT_TRUE(eventually(written)) << "no write to KDE";
        onQueue([&] { proxy.reset(); });

        // What the ended helper left: its journal as the write found it, ETH switched, and KDE's
        // switch still on its way, to land after whatever the next start reads.
        services->set("ETH", true, applied);
        services->set("KDE", true, userProxies());
        services->holdNextWrite = true;
        ASSERT_FALSE(services->write("KDE", desktopproxy::StoreChange{applied, {}}.toPlist()));
        files::writeAtomic(journal(), *ending->left(), 0600);

        EXPECT_EQ(failureOf([&] { makeProxy()->recover(); }), nullptr);
        services->landHeldWrites();
        EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
        EXPECT_EQ(proxiesOf("KDE"), PlistValue(userProxies())) << "the late switch stayed";
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

// Keys the user grew while connected past what a store's answer holds (an ignore-hosts list of
// some 30,000 names and more) are the user's: the restore reads only the keys the switch changed and
// puts those back, whatever size others have grown to, switched ones or not, one or several.
TEST_F(SystemProxyTest, KeysGrownPastWhatAnAnswerHoldsKeepNoSwitchedKeyFromComingBack) {
    // A smaller cap than the store tool's, for a quicker test.
    services->answerCap = 64 * 1024;
    PlistArray hosts;
    while (plist::toXml(hosts).size() <= services->answerCap)
        hosts.emplace_back("host-" + std::to_string(hosts.size()) + ".example.internal");
    const PlistValue list(hosts);
    const PlistValue text(plist::toXml(hosts));
    const struct {
        const char* name;
        PlistDict grown;
    } cases[] = {
        {"a switched list", {{"ignore-hosts", list}}},
        {"a key the switch keeps", {{"autoconfig-url", text}}},
        {"two switched keys in one answer", {{"ignore-hosts", list}, {"http/host", text}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addService("ETH", true, userProxies());
        auto proxy = makeProxy();
        onQueue([&] { proxy->install(7890, queue, {}); });
        editService("ETH", [&](PlistDict& proxies) {
            for (const auto& [key, value] : c.grown) proxies[key] = value;
        });
        ASSERT_FALSE(services->read("ETH")) << "the store's answer is not past the cap";

        EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
        auto expected = userProxies();
        for (const auto& [key, value] : c.grown) expected[key] = value;
        EXPECT_EQ(proxiesOf("ETH"), PlistValue(expected));
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

// Each store is put back on its own and each key of it that can be: what one store or key refuses
// keeps nothing else at the core's port. The journal keeps only what is left, and a later restore
// puts that back.
TEST_F(SystemProxyTest, EveryStoreAndKeyThatCanBePutBackIsAndTheJournalKeepsWhatIsLeft) {
    struct Case {
        const char* name;
        std::function<void()> lose;
        std::function<void()> mend;
        // The keys of A left to put back; none given: all of them.
        std::vector<std::string> left;
    };
    const PlistDict other{{"mode", "auto"}, {"autoconfig-url", "http://pac.example/other.pac"}};
    const Case cases[] = {
        {"a store whose user's bus is gone",
         [&] { services->unreachable("A", true); },
         [&] { services->unreachable("A", false); },
         {}},
        {"a key the store refuses",
         [&] { services->refuse("A", "http/host"); },
         [&] { services->accept("A", "http/host"); },
         {"http/host"}},
        {"a store whose read throws",
         [&] { services->throwOnRead("A", true); },
         [&] { services->throwOnRead("A", false); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addService("A", true, userProxies());
        addService("B", true, other);
        const auto before = preferencesBytes();
        auto proxy = makeProxy();
        onQueue([&] { proxy->install(7890, queue, {}); });
        auto record = *journalContents().at("A").as<PlistDict>();
        const auto applied = *services->proxiesOf("A");
        c.lose();
        const auto linesBefore = log->lines().size();
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->restore(); })));

        EXPECT_EQ(proxiesOf("B"), PlistValue(other));
        auto expected = c.left.empty() ? applied : userProxies();
        for (const auto& key : c.left) expected[key] = applied.at(key);
        EXPECT_EQ(proxiesOf("A"), PlistValue(expected));
        EXPECT_THAT(log->lines(), SizeIs(::testing::Gt(linesBefore)));
        if (!c.left.empty()) {
            for (const char* part : {"before", "applied"}) {
                PlistDict kept;
                for (const auto& key : c.left) kept[key] = record.at(part).as<PlistDict>()->at(key);
                record[part] = kept;
            }
        }
        EXPECT_EQ(journalContents(), (PlistDict{{"A", record}}));
        EXPECT_TRUE(proxy->hasRecords());

        c.mend();
        EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
        EXPECT_EQ(preferencesBytes(), before);
        EXPECT_FALSE(files::isPresent(journal()));
        services->remove("A");
        services->remove("B");
    }
}

// The journal never grows past what recovery reads: a switch that would need a larger one fails
// before anything is written.
TEST_F(SystemProxyTest, AJournalTooLargeToReadBackIsNeverWritten) {
    // Distinct names: the journal's format keeps a repeated one once.
    PlistArray hosts;
    for (int n = 0; n < 17; ++n) {
        std::string host = "host-" + std::to_string(n) + ".";
        host.resize(1024 * 1024, 'h');
        hosts.emplace_back(std::move(host));
    }
    addService("ETH", true, PlistDict{{"ignore-hosts", std::move(hosts)}});
    // The store reads it all: only the journal's own limit is in the way.
    services->answerCap = velora::testing::FakeProxyServices::noCap;
    const auto before = preferencesBytes();
    auto proxy = makeProxy();
    EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->install(7890, queue, {}); })));
    EXPECT_EQ(preferencesBytes(), before);
    EXPECT_FALSE(files::isPresent(journal()));
    EXPECT_FALSE(proxy->hasRecords());
}

// Also a store that looks gone from here: a home that cannot be seen hides the file it holds.
TEST_F(SystemProxyTest, ARestoreThatCannotReadAStoreKeepsTheJournalForTheNextAttempt) {
    for (bool looksGone : {false, true}) {
        SCOPED_TRACE(looksGone ? "store looks gone" : "store there");
        addService("ETH", true, userProxies());
        auto proxy = makeProxy();
        onQueue([&] { proxy->install(7890, queue, {}); });
        const auto applied = *services->proxiesOf("ETH");
        if (looksGone) services->set("ETH", false, applied);
        services->failReads = true;
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->restore(); })));
        EXPECT_TRUE(files::isPresent(journal()));
        EXPECT_TRUE(proxy->hasRecords());
        services->failReads = false;
        services->set("ETH", true, applied);
        EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
        EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

// The journal holds every value as it was given, bytes that are not text included.
TEST_F(SystemProxyTest, ValuesThatAreNotTextComeBackByteForByteAfterACrash) {
    const PlistDict own{{"mode", "manual"}, {"http/host", Bytes{0xff, 0x00, 'a', 0x80}}};
    addService("ETH", true, own);
    {
        auto crashed = makeProxy();
        onQueue([&] { crashed->install(7890, queue, {}); });
    }
    ASSERT_EQ(proxiesOf("ETH")->as<PlistDict>()->at("http/host"), PlistValue("127.0.0.1"));
    makeProxy()->recover();
    EXPECT_EQ(proxiesOf("ETH"), PlistValue(own));
    EXPECT_FALSE(files::isPresent(journal()));
}

// A store's call that could not make a descriptor says so itself, and only that defers a pass:
// here the process has descriptors to spare by the time the pass has failed, as it has whenever
// the pass's own lock or another thread's descriptor closed meanwhile.
TEST_F(SystemProxyTest, ATickWhoseStoreCallRanOutOfDescriptorsWaitsForTheNextAndTheSessionLives) {
    const struct {
        const char* name;
        std::atomic<int> velora::testing::FakeProxyServices::*calls;
    } cases[] = {{"the new store's read", &velora::testing::FakeProxyServices::shortReads},
                 {"the new store's write", &velora::testing::FakeProxyServices::shortWrites}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto linesBefore = log->lines().size();
        services = std::make_shared<velora::testing::FakeProxyServices>();
        addService("ETH", true, userProxies());
        auto proxy = makeProxy();
        std::atomic<int> failures = 0;
        onQueue([&] { proxy->install(7890, queue, [&] { ++failures; }); });
        (*services.*c.calls) = 1;
        addService("KDE", true, userProxies());
        // The store the short pass reached is switched by a later one.
        EXPECT_TRUE(eventually([&] { return proxiesOf("KDE")->as<PlistDict>()->at("http/port") == PlistValue(7890); }));
        EXPECT_EQ(*services.*c.calls, 0);
        EXPECT_EQ(failures, 0);
        auto lines = log->lines();
        EXPECT_THAT(std::vector(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
                    ElementsAre("com.tesmora.mac/SystemProxy: pass deferred: no file descriptor available"));
        EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
        EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
        EXPECT_EQ(proxiesOf("KDE"), PlistValue(userProxies()));
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

TEST_F(SystemProxyTest, ARestoreWhoseStoreCallRanOutOfDescriptorsKeepsEverythingForTheNextAttempt) {
    // The first store short, or the second, after the first was put back.
    for (const std::string shortStore : {"ETH", "KDE"}) {
        SCOPED_TRACE(shortStore);
        const auto linesBefore = log->lines().size();
        addService("ETH", true, userProxies());
        addService("KDE", true, userProxies());
        auto proxy = makeProxy();
        onQueue([&] { proxy->install(7890, queue, {}); });
        const auto journaled = journalContents();
        services->shortOfDescriptors(shortStore, true);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto error = failureOf([&] { proxy->restore(); });
            EXPECT_THROW(std::rethrow_exception(error), SystemProxy::OutOfDescriptors);
        }
        EXPECT_TRUE(proxy->hasRecords());
        EXPECT_EQ(journalContents(), journaled);
        EXPECT_EQ(proxiesOf(shortStore)->as<PlistDict>()->at("http/port"), PlistValue(7890));
        auto lines = log->lines();
        EXPECT_THAT(std::vector(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
                    ElementsAre("com.tesmora.mac/SystemProxy: restore deferred: no file descriptor available"));
        services->shortOfDescriptors(shortStore, false);
        EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
        EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
        EXPECT_EQ(proxiesOf("KDE"), PlistValue(userProxies()));
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

// A switch that ended without an answer fails its pass, also when it left no descriptor: the session
// ends and restores, and the journal, which got the mark before the write, keeps it until the switch
// is put back, so a crash meanwhile still has every switched key written back after it lands.
TEST_F(SystemProxyTest, ASwitchWithoutAnAnswerThatLeftNoDescriptorFailsThePassWithItsMarkJournaled) {
#ifdef VELORA_ADDRESS_SANITIZER
    // The undefined-behaviour checks of a virtual call probe the object's vtable through a pipe of
    // their own; without a free descriptor they fail on every call not checked before.
    GTEST_SKIP() << "the sanitizer's type checks need descriptors of their own";
#endif
    const auto marked = [&](const char* id) {
        const auto records = journalContents();
        const auto record = records.find(id);
        return record != records.end() && record->second.as<PlistDict>()->contains("unsure");
    };
    // The session goes on until the next pass saves the mark, or is put back before.
    for (const bool putBackAtOnce : {false, true}) {
        SCOPED_TRACE(putBackAtOnce ? "a tick's switch, put back at once" : "a tick's switch, the session going on");
        auto starving = std::make_shared<StarvingProxyServices>();
        services = starving;
        addService("ETH", true, userProxies());
        auto proxy = makeProxy();
        std::atomic<int> failures = 0;
        onQueue([&] { proxy->install(7890, queue, [&] { ++failures; }); });
        services->holdNextWrite = true;
        addService("KDE", true, userProxies());
        EXPECT_TRUE(eventually([&] { return failures > 0; })) << "the pass was taken as deferred";
        if (!putBackAtOnce) {
            onQueue([&] { starving->giveBack(); });
            EXPECT_TRUE(eventually([&] { return marked("KDE"); }));
            EXPECT_FALSE(marked("ETH"));
            EXPECT_EQ(failures, 1);
        }
        EXPECT_EQ(failureOf([&] {
                      starving->giveBack();
                      proxy->restore();
                  }),
                  nullptr);
        services->landHeldWrites();
        EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
        EXPECT_EQ(proxiesOf("KDE"), PlistValue(userProxies()));
        EXPECT_FALSE(files::isPresent(journal()));
        // Nothing is left to save: a later start that finds no store leaves no journal.
        services->remove("ETH");
        services->remove("KDE");
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->install(7890, queue, {}); })));
        EXPECT_FALSE(files::isPresent(journal()));
    }
    {
        SCOPED_TRACE("the start's switch, its restore keeping the journal");
        auto starving = std::make_shared<StarvingProxyServices>();
        services = starving;
        addService("ETH", true, userProxies());
        auto proxy = makeProxy();
        services->holdNextWrite = true;
        // Its restore has no descriptor either, and waits.
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->install(7890, queue, {}); })));
        onQueue([&] { starving->giveBack(); });
        EXPECT_TRUE(marked("ETH")) << "the journal lacks the mark";
        services->unreachable("ETH", true);
        EXPECT_TRUE(isPreferencesFailure(failureOf([&] { proxy->restore(); })));
        EXPECT_TRUE(marked("ETH")) << "the restore kept a journal without the mark";
        services->unreachable("ETH", false);
        EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
        services->landHeldWrites();
        EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

// Each open that taking the preferences lock makes may run short on its own, the lock file's with
// the run folder's descriptor held: either defers the restore, which keeps everything for the next.
TEST_F(SystemProxyTest, ARestoreShortOfADescriptorForThePreferencesLockWaitsForTheNextAttempt) {
#ifdef VELORA_ADDRESS_SANITIZER
    // The undefined-behaviour checks of a virtual call probe the object's vtable through a pipe of
    // their own; without a free descriptor they fail on every call not checked before.
    GTEST_SKIP() << "the sanitizer's type checks need descriptors of their own";
#endif
    const struct {
        const char* name;
        int free;
    } cases[] = {{"the run folder's", 0}, {"the lock file's", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addService("ETH", true, userProxies());
        auto proxy = makeProxy();
        onQueue([&] { proxy->install(7890, queue, {}); });
        const auto journaled = journalContents();
        const auto error = failureOf([&] {
            velora::testing::DescriptorsTaken taken(c.free);
            proxy->restore();
        });
        ASSERT_NE(error, nullptr) << "the restore had a descriptor to spare";
        EXPECT_THROW(std::rethrow_exception(error), SystemProxy::OutOfDescriptors);
        EXPECT_TRUE(proxy->hasRecords());
        EXPECT_EQ(journalContents(), journaled);
        EXPECT_EQ(proxiesOf("ETH")->as<PlistDict>()->at("http/port"), PlistValue(7890));
        EXPECT_EQ(failureOf([&] { proxy->restore(); }), nullptr);
        EXPECT_EQ(proxiesOf("ETH"), PlistValue(userProxies()));
        EXPECT_FALSE(files::isPresent(journal()));
    }
}

}  // namespace
}  // namespace velora

/*
 * Checks preferences sessions on a real file below a temporary root. The tests follow one path:
 * open a session, edit services through handles, commit to the file, and apply to publish the
 * proxies in the dynamic store. A second session or process shows what is visible from outside at
 * each stage and how the lock keeps writers apart. Most tests start from the three services made
 * by setUpServices().
 */
#include "platform/sysconfig/PreferencesSession.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/sysconfig/DynamicStore.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/HoldingChild.h"
#include "testsupport/TempRoot.h"

namespace velora::sysconfig {
namespace {

using plist::PlistDict;
using plist::PlistValue;
using ::testing::ElementsAre;

// The port is the mark that tells configurations apart: 8080 for Ethernet, 9090 for Wi-Fi, 1 for
// an edit.
PlistDict proxies(int port) {
    return PlistDict{{"HTTPEnable", 1}, {"HTTPProxy", "10.0.0.1"}, {"HTTPPort", port}};
}

class PreferencesSessionTest : public ::testing::Test {
protected:
    velora::testing::TempRoot root;

    PreferencesSession open() {
        auto session = PreferencesSession::open(root.path(), "test");
        // An ASSERT cannot be used in a function that returns a value, so a missing session is
        // thrown and fails the test.
        if (!session) throw std::runtime_error("no session");
        return std::move(*session);
    }

    // Ethernet (enabled, proxies), Wi-Fi (disabled, proxies), Bridge (enabled, no proxies).
    void setUpServices() {
        // The session ends with this function, which leaves the lock free for tests that take it
        // afterwards.
        auto session = open();
        ASSERT_TRUE(session.lock());
        auto ethernet = session.addService("ETH", "Ethernet", true);
        ASSERT_TRUE(ethernet->addProtocol("Proxies")->setConfiguration(proxies(8080)));
        auto wifi = session.addService("WIFI", "Wi-Fi", false);
        ASSERT_TRUE(wifi->addProtocol("Proxies")->setConfiguration(proxies(9090)));
        ASSERT_TRUE(session.addService("BRIDGE", "Bridge", true).has_value());
        ASSERT_TRUE(session.commit());
    }

    std::vector<std::string> ids(const PreferencesSession& session) {
        std::vector<std::string> result;
        auto services = session.copyAllServices();
        // value() throws when the services cannot be read, so unreadable data fails the test and
        // is not mistaken for an empty list.
        for (const auto& service : services.value()) result.push_back(service.id().value_or("?"));
        return result;
    }
};

TEST_F(PreferencesSessionTest, CommittedServicesAreReadBackInOrderFromAnOwnerOnlyFile) {
    setUpServices();
    auto session = open();
    EXPECT_THAT(ids(session), ElementsAre("ETH", "WIFI", "BRIDGE"));

    auto ethernet = session.copyService("ETH");
    ASSERT_TRUE(ethernet.has_value());
    EXPECT_TRUE(ethernet->enabled());
    EXPECT_EQ(ethernet->name(), "Ethernet");
    EXPECT_EQ(ethernet->copyProtocol("Proxies")->configuration(), PlistValue(proxies(8080)));
    EXPECT_FALSE(session.copyService("WIFI")->enabled());
    // A protocol the service never had is nullopt, which differs from a protocol with an empty
    // configuration.
    EXPECT_FALSE(session.copyService("BRIDGE")->copyProtocol("Proxies").has_value());
    EXPECT_FALSE(session.copyService("NONE").has_value());

    // The preferences are for their owner alone, unlike the published proxies, which other users
    // can read.
    EXPECT_EQ(files::lstat(session.dataFile()).mode, 0600u);
    EXPECT_NE(session.lockFile(), session.dataFile());
}

TEST_F(PreferencesSessionTest, UncommittedChangesStayInTheSession) {
    setUpServices();
    auto editing = open();
    // Handles refer to the session's data, so a change made through these temporaries stays in
    // `editing`.
    ASSERT_TRUE(editing.copyService("ETH")->copyProtocol("Proxies")->setConfiguration(proxies(1)));
    ASSERT_TRUE(editing.removeService("BRIDGE"));
    // Looked up after the removal, because a handle stores an index into the list of services.
    ASSERT_TRUE(editing.copyService("WIFI")->setEnabled(true));

    // Opened before the commit, so it must still show the port 8080 and all three services.
    auto other = open();
    EXPECT_EQ(other.copyService("ETH")->copyProtocol("Proxies")->configuration(), PlistValue(proxies(8080)));
    EXPECT_THAT(ids(other), ElementsAre("ETH", "WIFI", "BRIDGE"));

    // Commits without an earlier lock(), which is allowed as long as nobody else holds the lock.
    ASSERT_TRUE(editing.commit());
    auto after = open();
    EXPECT_EQ(after.copyService("ETH")->copyProtocol("Proxies")->configuration(), PlistValue(proxies(1)));
    EXPECT_THAT(ids(after), ElementsAre("ETH", "WIFI"));
    EXPECT_TRUE(after.copyService("WIFI")->enabled());
}

TEST_F(PreferencesSessionTest, TheLockIsRefusedAtOnceWhileAnotherProcessHoldsIt) {
    setUpServices();
    auto lockFile = open().lockFile();
    velora::testing::HoldingChild holder(0, 0, [&] {
        // Takes the lock directly with flock, so the session has to respect a holder that is not a
        // session itself.
        int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);  // kept open by the child for good
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });

    auto session = open();
    EXPECT_FALSE(session.lock());
    // Editing in memory needs no lock; only the commit is refused, and the file still shows
    // Ethernet as enabled.
    ASSERT_TRUE(session.copyService("ETH")->setEnabled(false));
    EXPECT_FALSE(session.commit());
    EXPECT_TRUE(open().copyService("ETH")->enabled());

    holder.process().signal(SIGKILL);
    // The lock is free only once the child is gone, so the test waits before trying again. The
    // same session can then lock without being reopened.
    holder.process().wait();
    EXPECT_TRUE(session.lock());
}

// Exclusion must also hold between two sessions in one process, where a lock owned by the process
// as a whole would let both in.
TEST_F(PreferencesSessionTest, TwoSessionsOfOneProcessExcludeEachOther) {
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first.lock());
    EXPECT_FALSE(second.lock());
    first.unlock();
    EXPECT_TRUE(second.lock());
}

TEST_F(PreferencesSessionTest, LockingReadsWhatOthersCommittedMeanwhile) {
    auto early = open();
    // With no file yet the list is empty but present, unlike a damaged file, which gives no list
    // at all.
    EXPECT_THAT(ids(early), ElementsAre());
    setUpServices();
    // `early` was opened before the commit and read no services. Taking the lock must refresh its
    // data, or a later commit from it would drop the three services.
    ASSERT_TRUE(early.lock());
    EXPECT_THAT(ids(early), ElementsAre("ETH", "WIFI", "BRIDGE"));
}

TEST_F(PreferencesSessionTest, ADamagedFileGivesNoServicesAndIsNeverOverwritten) {
    setUpServices();
    auto path = open().dataFile();
    // Three stages of damage: bytes that are no property list, a list at the top where a
    // dictionary belongs, and a service entry that is a string.
    for (const auto& damaged : {toBytes("garbage"), plist::toBinary(plist::PlistArray{}),
                                plist::toBinary(PlistDict{{"Services", plist::PlistArray{"not a service"}}})}) {
        files::writeAtomic(path, damaged, 0600);
        auto session = open();
        EXPECT_FALSE(session.copyAllServices().has_value());
        EXPECT_FALSE(session.copyService("ETH").has_value());
        // Even a commit without changes must fail, since writing would replace data that could not
        // be read.
        EXPECT_FALSE(session.commit());
        EXPECT_FALSE(session.apply());
        // Compares the raw bytes, so even a harmless rewrite of the file would be noticed.
        EXPECT_EQ(files::readAll(path, 1 << 20), damaged);
    }
}

TEST_F(PreferencesSessionTest, AConfigurationOfAnotherKindIsReportedAsStored) {
    PlistDict entry{{"Configuration", "text"}};
    PlistDict service{{"ServiceID", "ETH"}, {"Enabled", true}, {"Protocols", PlistDict{{"Proxies", entry}}}};
    auto path = open().dataFile();
    // Written to the file directly, because setConfiguration accepts only a dictionary and could
    // not store a string here.
    files::writeAtomic(path, plist::toBinary(PlistDict{{"Services", plist::PlistArray{service}}}), 0600);
    EXPECT_EQ(open().copyService("ETH")->copyProtocol("Proxies")->configuration(), PlistValue("text"));
}

TEST_F(PreferencesSessionTest, ApplyPublishesThePrimaryServicesProxies) {
    setUpServices();
    DynamicStore store(root.path());
    auto session = open();
    ASSERT_TRUE(session.apply());
    // Ethernet is the first enabled service, so its port 8080 is published.
    EXPECT_EQ(store.copyValue(PreferencesSession::proxiesKey), PlistValue(proxies(8080)));

    // The first enabled service is the primary one; a primary service without proxies has none.
    ASSERT_TRUE(session.lock());
    // With Ethernet off and Wi-Fi on, Wi-Fi becomes the first enabled service and 9090 replaces
    // 8080.
    ASSERT_TRUE(session.copyService("ETH")->setEnabled(false));
    ASSERT_TRUE(session.copyService("WIFI")->setEnabled(true));
    ASSERT_TRUE(session.commit());
    ASSERT_TRUE(session.apply());
    EXPECT_EQ(store.copyValue(PreferencesSession::proxiesKey), PlistValue(proxies(9090)));

    ASSERT_TRUE(session.removeService("WIFI"));
    ASSERT_TRUE(session.commit());
    ASSERT_TRUE(session.apply());
    // Ethernet is still off and Wi-Fi is gone, so Bridge is primary. It has no proxies, and an
    // empty dictionary replaces the old value instead of leaving 9090 in place.
    EXPECT_EQ(store.copyValue(PreferencesSession::proxiesKey), PlistValue(PlistDict{}));

    // Readable by the user's processes.
    auto reader = velora::testing::runAsUser(4242, 4242, [&] {
        // A reader that gets another value, or none, exits with 2 and so fails the test.
        return DynamicStore(root.path()).copyValue(PreferencesSession::proxiesKey) == PlistValue(PlistDict{}) ? 0 : 2;
    });
    EXPECT_TRUE(reader.succeeded());
}

}  // namespace
}  // namespace velora::sysconfig

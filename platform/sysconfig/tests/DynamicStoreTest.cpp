/*
 * Checks the dynamic store on real files below a temporary root. Values are written through
 * StoreSession and read back through DynamicStore, so the tests cover the agreement between the
 * two: file naming, the lock that keeps a session key alive, and file modes. Where one process is
 * not enough, a child holds a key until it is killed or reads as another user.
 */
#include "platform/sysconfig/DynamicStore.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files/Files.h"
#include "platform/sysconfig/StoreSession.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/HoldingChild.h"
#include "testsupport/TempRoot.h"

namespace velora::sysconfig {
namespace {

using plist::PlistArray;
using plist::PlistDict;
using plist::PlistValue;

// Contains a colon and slashes, so every test that uses it also goes through the escaping of file
// names.
constexpr const char* key = "State:/Network/Service/com.example/DNS";

PlistValue sampleValue() {
    return PlistDict{{"ServerAddresses", PlistArray{"172.29.239.2"}}, {"SearchOrder", 1}};
}

class DynamicStoreTest : public ::testing::Test {
protected:
    // Declared before the store, which takes its path: members are built in this order and
    // destroyed in reverse.
    velora::testing::TempRoot root;
    DynamicStore store{root.path()};
};

TEST_F(DynamicStoreTest, KeyNamesBecomeSafeFileNames) {
    EXPECT_EQ(DynamicStore::fileName("State:/Network/Global/Proxies"), "State%3A%2FNetwork%2FGlobal%2FProxies");
    // Left unescaped, this key would name the parent folder.
    EXPECT_EQ(DynamicStore::fileName(".."), "%2E%2E");
    EXPECT_EQ(DynamicStore::fileName(""), std::nullopt);
    // Each slash becomes the three characters "%2F", so 85 of them give 255, the usual limit for a
    // file name, and 86 would give 258. Plain letters take one each, so 255 still fit.
    EXPECT_EQ(DynamicStore::fileName(std::string(85, '/'))->size(), 255u);
    EXPECT_EQ(DynamicStore::fileName(std::string(86, '/')), std::nullopt);
    EXPECT_EQ(DynamicStore::fileName(std::string(255, 'a'))->size(), 255u);
}

TEST_F(DynamicStoreTest, ASessionKeyLivesExactlyAsLongAsItsSession) {
    {
        auto session = store.openSession("test", true);
        ASSERT_TRUE(session.has_value());
        ASSERT_TRUE(session->setValue(key, sampleValue()));
        EXPECT_EQ(store.copyValue(key), sampleValue());

        PlistValue replaced = PlistDict{{"SearchOrder", 2}};
        // Setting a key again in the same session swaps the file and its lock; readers must see
        // the new value, not an absent key.
        ASSERT_TRUE(session->setValue(key, replaced));
        EXPECT_EQ(store.copyValue(key), replaced);
    }
    EXPECT_EQ(store.copyValue(key), std::nullopt);
    // An absent value alone could also mean a file that nobody locks, so the file itself is
    // checked as well.
    EXPECT_FALSE(files::isPresent(store.sessionFolder() / *DynamicStore::fileName(key)));
}

TEST_F(DynamicStoreTest, RemovingASessionKeyMakesItAbsentAndOnlyItsOwnKeysCanBeRemoved) {
    auto session = store.openSession("test", true);
    ASSERT_TRUE(session->setValue(key, sampleValue()));
    EXPECT_TRUE(session->removeValue(key));
    EXPECT_EQ(store.copyValue(key), std::nullopt);
    // The first removal made the session forget the key, so the second finds nothing of its own to
    // remove.
    EXPECT_FALSE(session->removeValue(key));
    EXPECT_FALSE(session->removeValue("never set"));
}

// SIGKILL lets no destructor run, so only the kernel's release of the lock can end the key.
TEST_F(DynamicStoreTest, AKilledWritersSessionKeyDisappearsForReaders) {
    std::optional<StoreSession> held;  // the child's copy keeps the key
    velora::testing::HoldingChild writer(0, 0, [&] {
        held = DynamicStore(root.path()).openSession("writer", true);
        return held && held->setValue(key, sampleValue());
    });

    EXPECT_EQ(store.copyValue(key), sampleValue());
    writer.process().signal(SIGKILL);
    // Waiting makes sure the child is gone and its descriptors are closed before the lock is
    // tested.
    EXPECT_EQ(writer.process().wait().signal, SIGKILL);
    // The file is still there (nobody cleaned up), but no one holds it any more.
    EXPECT_TRUE(files::isPresent(store.sessionFolder() / *DynamicStore::fileName(key)));
    EXPECT_EQ(store.copyValue(key), std::nullopt);

    // A new writer takes the key over.
    auto session = store.openSession("next", true);
    // The leftover file is no obstacle: the new session renames its own locked file over it.
    ASSERT_TRUE(session->setValue(key, PlistDict{}));
    EXPECT_EQ(store.copyValue(key), PlistValue(PlistDict{}));
}

TEST_F(DynamicStoreTest, PlainKeysOutliveTheirSession) {
    {
        auto session = store.openSession("plain", false);
        ASSERT_TRUE(session->setValue(key, sampleValue()));
    }
    EXPECT_EQ(store.copyValue(key), sampleValue());
    auto session = store.openSession("plain", false);
    // This session never set the key, yet it may remove it, since plain keys belong to no session.
    EXPECT_TRUE(session->removeValue(key));
    EXPECT_EQ(store.copyValue(key), std::nullopt);
}

TEST_F(DynamicStoreTest, OtherUsersReadButCannotWrite) {
    auto session = store.openSession("test", true);
    ASSERT_TRUE(session->setValue(key, sampleValue()));
    auto plain = store.openSession("plain", false);
    ASSERT_TRUE(plain->setValue("Setup:/x", PlistValue(true)));

    // Others may enter the folders and read the files, but only the owner may write.
    EXPECT_EQ(files::lstat(store.folder()).mode, 0755u);
    EXPECT_EQ(files::lstat(store.sessionFolder()).mode, 0755u);
    EXPECT_EQ(files::lstat(store.sessionFolder() / *DynamicStore::fileName(key)).mode, 0644u);
    EXPECT_EQ(files::lstat(store.folder() / *DynamicStore::fileName("Setup:/x")).mode, 0644u);

    auto reader = velora::testing::runAsUser(4242, 4242, [&] {
        DynamicStore userStore(root.path());
        // Each check has its own exit code from 2 to 5, so a failure shows which one it was.
        if (userStore.copyValue(key) != sampleValue()) return 2;
        if (userStore.copyValue("Setup:/x") != PlistValue(true)) return 3;
        // Whether the session opens at all is left open; what counts is that no write succeeds.
        auto userSession = userStore.openSession("intruder", true);
        if (userSession && userSession->setValue(key, PlistDict{})) return 4;
        auto userPlain = userStore.openSession("intruder", false);
        if (userPlain && userPlain->setValue("Setup:/x", false)) return 5;
        return 0;
    });
    EXPECT_TRUE(reader.succeeded()) << reader.exitCode.value_or(-1);
    // Confirms from the owner's side that the failed attempts did not change the value.
    EXPECT_EQ(store.copyValue(key), sampleValue());
}

TEST_F(DynamicStoreTest, ADamagedValueReadsAsAbsent) {
    auto session = store.openSession("plain", false);
    ASSERT_TRUE(session->setValue(key, sampleValue()));
    // Written past the session, so the file has the right name and mode and only its content is
    // wrong.
    files::writeAtomic(store.folder() / *DynamicStore::fileName(key), toBytes("not a property list"), 0644);
    EXPECT_EQ(store.copyValue(key), std::nullopt);
}

TEST_F(DynamicStoreTest, NoSessionWhereTheStoreCannotBeMade) {
    files::mkdir(root.path() / "private/var", 0755, true);
    // A regular file now stands where the store needs a folder, so the store cannot be created
    // below it.
    files::writeAtomic(root.path() / "private/var/run", toBytes("in the way"), 0644);
    EXPECT_FALSE(store.openSession("test", true).has_value());
    // Reading reports the key as absent here too, rather than throwing.
    EXPECT_EQ(store.copyValue(key), std::nullopt);
}

}  // namespace
}  // namespace velora::sysconfig

/*
 * Checks the folder-backed keychain that other tests rely on. The shared contract covers the
 * common behaviour, and the remaining tests cover what is particular to this one: file modes, kept
 * labels, forced refusals and two instances on one folder.
 */
#include "platform/keychain/testing/FileKeychain.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/keychain/tests/KeychainContract.h"
#include "testsupport/TempRoot.h"

namespace velora::testing {
namespace {

// Uses lstat, so a symbolic link would be reported as itself and not as its target. The mask
// removes the file type: 0100600 becomes 0600. If lstat fails, the zeroed struct gives mode 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(FileKeychain, KeepsTheKeychainContract) {
    const TempRoot root;
    FileKeychain keychain(root.path() / "keychain");
    checkKeychainContract(keychain);
}

TEST(FileKeychain, ItemsAreOwnerOnlyAndKeepTheirFirstLabel) {
    const TempRoot root;
    FileKeychain keychain(root.path() / "keychain");
    ASSERT_EQ(keychain.add("svc", "acct", "First", toBytes("a")), KeychainStatus::success);
    ASSERT_EQ(keychain.update("svc", "acct", toBytes("b")), KeychainStatus::success);
    EXPECT_EQ(keychain.label("svc", "acct"), "First");
    // The folder also holds the lock file made by `update`, so this shows that just item files are
    // counted.
    EXPECT_EQ(keychain.itemCount(), 1u);
    EXPECT_EQ(modeOf(keychain.folder()), 0700u);
    EXPECT_EQ(modeOf(keychain.itemPath("svc", "acct")), 0600u);
}

TEST(FileKeychain, LockedAndFailingSwitches) {
    const TempRoot root;
    FileKeychain keychain(root.path() / "keychain");
    ASSERT_EQ(keychain.add("svc", "acct", "L", toBytes("a")), KeychainStatus::success);
    keychain.setLocked(true);
    EXPECT_EQ(keychain.copy("svc", "acct").status, KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(keychain.copy("svc", "acct").data, std::nullopt);
    EXPECT_EQ(keychain.add("svc", "new", "L", toBytes("a")), KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(keychain.remove("svc", "acct"), KeychainStatus::interactionNotAllowed);
    keychain.setLocked(false);
    // A code without a named constant shows that the status is passed through unchanged.
    keychain.failWith(-25293);
    EXPECT_EQ(keychain.update("svc", "acct", toBytes("b")), -25293);
    keychain.failWith(std::nullopt);
    // The value is still "a", so the refused remove and update did not touch the file.
    EXPECT_EQ(keychain.copy("svc", "acct").data, toBytes("a"));
}

TEST(FileKeychain, TwoInstancesOnOneFolderSeeOneItem) {
    const TempRoot root;
    FileKeychain one(root.path() / "keychain");
    FileKeychain two(root.path() / "keychain");
    EXPECT_EQ(one.add("svc", "acct", "L", toBytes("first")), KeychainStatus::success);
    // The second instance never saw the first add, so the duplicate can come only from the folder.
    // The next check shows that the losing value was not written.
    EXPECT_EQ(two.add("svc", "acct", "L", toBytes("second")), KeychainStatus::duplicateItem);
    EXPECT_EQ(two.copy("svc", "acct").data, toBytes("first"));
}

}  // namespace
}  // namespace velora::testing

#include "platform/keychain/SecretServiceKeychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/keychain/tests/KeychainContract.h"
#include "testsupport/ScopedEnvironment.h"
#include "testsupport/TempRoot.h"

// Run under scripts/keyring-run: a throw-away gnome-keyring whose login keyring is unlocked.
namespace velora::testing {
namespace {

using namespace KeychainStatus;

SecretService* service() {
    static SecretService* connected = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    return connected;
}

// Labels of the items stored under (service, account), read past our layer.
std::vector<std::string> labels(std::string_view serviceName, std::string_view account) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const std::string s(serviceName), a(account);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(a.c_str()));
    GList* items = secret_service_search_sync(service(), nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
    g_hash_table_unref(attributes);
    std::vector<std::string> out;
    for (GList* entry = items; entry; entry = entry->next) {
        gchar* label = secret_item_get_label(static_cast<SecretItem*>(entry->data));
        out.emplace_back(label ? label : "");
        g_free(label);
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

void lockDefaultCollection() {
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    secret_service_lock_sync(service(), objects, nullptr, &locked, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(g_list_length(locked), 1u);
    g_list_free_full(locked, g_object_unref);
    g_list_free(objects);
    g_object_unref(collection);
}

TEST(SecretServiceKeychain, KeepsTheKeychainContract) {
    const TempRoot root;
    SecretServiceKeychain keychain(root.path() / "keychain.lock");
    checkKeychainContract(keychain);
}

TEST(SecretServiceKeychain, UpdateKeepsTheOneItemAndItsLabel) {
    const TempRoot root;
    SecretServiceKeychain keychain(root.path() / "keychain.lock");
    ASSERT_EQ(keychain.add("svc.label", "acct", "泰摩拉云服务账户", toBytes("a")), success);
    ASSERT_EQ(keychain.update("svc.label", "acct", toBytes("b")), success);
    EXPECT_EQ(labels("svc.label", "acct"), std::vector<std::string>{"泰摩拉云服务账户"});
    EXPECT_EQ(keychain.copy("svc.label", "acct").data, toBytes("b"));
    EXPECT_EQ(keychain.remove("svc.label", "acct"), success);
    EXPECT_TRUE(labels("svc.label", "acct").empty());
}

TEST(SecretServiceKeychain, AddCreatesTheLockFileOwnerOnly) {
    const TempRoot root;
    const auto lockFile = root.path() / "Library/Application Support/Tesmora/keychain.lock";
    SecretServiceKeychain keychain(lockFile);
    ASSERT_EQ(keychain.add("svc.lockfile", "acct", "L", toBytes("a")), success);
    EXPECT_EQ(std::filesystem::status(lockFile).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(keychain.remove("svc.lockfile", "acct"), success);
    const testing::ScopedEnvironment environment({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", std::nullopt}});
    EXPECT_EQ(SecretServiceKeychain::defaultLockFile("/r"), "/r/home/ann/.local/share/tesmora/keychain.lock");
}

// Runs in its own keyring session: it locks the login keyring for good.
TEST(SecretServiceKeychainLocked, EveryCallReportsTheLockedKeyringAndNothingFallsBack) {
    const TempRoot root;
    SecretServiceKeychain keychain(root.path() / "keychain.lock");
    ASSERT_EQ(keychain.add("svc.locked", "acct", "L", toBytes("stored before")), success);
    lockDefaultCollection();

    const auto copied = keychain.copy("svc.locked", "acct");
    EXPECT_EQ(copied.status, interactionNotAllowed);
    EXPECT_EQ(copied.data, std::nullopt);
    EXPECT_EQ(keychain.update("svc.locked", "acct", toBytes("x")), interactionNotAllowed);
    EXPECT_EQ(keychain.add("svc.locked", "new", "L", toBytes("x")), interactionNotAllowed);
    EXPECT_EQ(keychain.remove("svc.locked", "acct"), interactionNotAllowed);
    EXPECT_EQ(keychain.copy("svc.locked", "new").status, itemNotFound);
    // No file stands in for the keyring.
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
        EXPECT_EQ(entry.path().filename(), "keychain.lock");
    }
}

// Runs without any Secret Service on the bus.
TEST(SecretServiceKeychainNoService, EveryCallReportsNotAvailable) {
    const TempRoot root;
    SecretServiceKeychain keychain(root.path() / "keychain.lock");
    EXPECT_EQ(keychain.copy("svc", "acct").status, notAvailable);
    EXPECT_EQ(keychain.update("svc", "acct", toBytes("x")), notAvailable);
    EXPECT_EQ(keychain.add("svc", "acct", "L", toBytes("x")), notAvailable);
    EXPECT_EQ(keychain.remove("svc", "acct"), notAvailable);
}

}  // namespace
}  // namespace velora::testing

/*
 * Runs the credential store against a Secret Service reached through libsecret. One test takes an
 * account through saving, a node update and removal; the other locks the default collection
 * directly, outside the store, and expects the same localised message from loading and saving.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "VeloraClient/account/CredentialStore.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "testsupport/TempRoot.h"

// Under scripts/keyring-run: the saved account in a real Secret Service.
namespace velora {
namespace {

// The folder is declared before the store, so it exists when the lock file path is formed and goes
// away only after the store does.
struct SecretServiceStore {
    testing::TempRoot root;
    CredentialStore store{"com.tesmora.mac.login.verification",
                          std::make_shared<SecretServiceKeychain>(root.path() / "keychain.lock")};
};

// An empty result means no StoreError was thrown; any other exception type escapes and fails the
// test.
std::optional<std::string> messageOf(const std::function<void()>& body) {
    try {
        body();
        return std::nullopt;
    } catch (const CredentialStore::StoreError& error) {
        return L10n::text(error.localizedText());
    }
}

TEST(CredentialStoreSecretService, SaveLoadUpdateAndDeleteTwice) {
    SecretServiceStore fixture;
    auto& store = fixture.store;
    EXPECT_EQ(store.load(), std::nullopt);
    const SavedCredentials first{.email = "a@b.test", .password = "p w", .loginResponse = toBytes(R"({"status":1})")};
    store.save(first);
    EXPECT_EQ(store.load(), first);
    // The address differs from the saved one in letter case only and must still match.
    store.saveNodes({{0, "A", "SS", "ss://a"}}, "A@B.test");
    EXPECT_EQ(store.load()->cachedNodeURIs, std::vector<std::string>{"ss://a"});
    store.remove();
    EXPECT_EQ(store.load(), std::nullopt);
    store.remove();
}

// The collection is still locked at the end, so a test that needs it open must run earlier or in
// another session.
TEST(CredentialStoreSecretServiceLocked, LockedKeyringGivesTheKeychainMessage) {
    SecretServiceStore fixture;
    auto& store = fixture.store;
    store.save({.email = "a@b.test", .password = "pw"});

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked, so at least 1 proves the collection really is
    // locked before the store is tried.
    ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr), 1);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    const std::string expected =
        L10n::text(localized("无法访问本机密钥环（", arg(-25308), "），请检查密钥环是否已解锁。"));
    EXPECT_EQ(messageOf([&] { store.load(); }), expected);
    EXPECT_EQ(messageOf([&] { store.save({.email = "c@d.test", .password = "pw"}); }), expected);
    // No item exists under this service name, so this save has to create one where the earlier
    // save met an existing item.
    CredentialStore other{"com.tesmora.mac.login.other",
                          std::make_shared<SecretServiceKeychain>(fixture.root.path() / "keychain.lock")};
    EXPECT_EQ(messageOf([&] { other.save({.email = "c@d.test", .password = "pw"}); }), expected);
}

}  // namespace
}  // namespace velora

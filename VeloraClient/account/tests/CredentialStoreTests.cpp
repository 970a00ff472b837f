/*
 * Exercises the JSON form of saved credentials and the store that keeps them, over a file-backed
 * keychain. The fixture and the store share one keychain object, so a test can plant raw bytes,
 * lock it or force a status between two store calls. Keychain refusals surface as StoreError with
 * a status, while unreadable contents surface as JsonError, and the tests keep the two apart.
 */
#include "VeloraClient/account/CredentialStore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json/JsonError.h"

#include "VeloraClient/account/tests/InLanguage.h"
#include "platform/keychain/testing/FileKeychain.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using testing::inLanguage;

// Level 2 counts as having a plan and level 0 as having none; that difference decides whether
// cached nodes survive a new login.
const std::string kPlanReply = R"({"status":1,"level":2,"token":"t"})";
const std::string kNoPlanReply = R"({"status":1,"level":0})";

// Declaration order matters: the keychain needs the folder's path and the store needs the
// keychain. Each test gets its own folder, so no item carries over.
struct StoreFixture : ::testing::Test {
    testing::TempRoot root;
    std::shared_ptr<testing::FileKeychain> keychain = std::make_shared<testing::FileKeychain>(root.path() / "kc");
    CredentialStore store{"com.tesmora.mac.login.test", keychain};

    void saveWithNodes(const std::string& email) {
        store.save({.email = email, .password = "pw", .cachedNodeURIs = std::vector<std::string>{"ss://a", "ss://b"}});
    }
    // Call this only when an item exists, since the loaded optional is dereferenced unchecked.
    std::optional<std::vector<std::string>> savedNodes() const { return store.load()->cachedNodeURIs; }
};

// Only StoreError is turned into a status; a JsonError passes through, so an unreadable item
// cannot be mistaken for a keychain failure.
std::optional<std::int32_t> storeStatusOf(const std::function<void()>& body) {
    try {
        body();
        return std::nullopt;
    } catch (const CredentialStore::StoreError& error) {
        return error.statusCode();
    }
}

TEST(SavedCredentials, EncodesCompactlyInFieldOrderAndDecodesBack) {
    const SavedCredentials bare{.email = "a@b.test", .password = " p\"w "};
    // Unset optional fields are left out of the text, not written as null.
    EXPECT_EQ(bare.encoded(), R"({"email":"a@b.test","password":" p\"w "})");
    EXPECT_EQ(SavedCredentials::decode(bare.encoded()), bare);

    const SavedCredentials full{.email = "a@b.test",
                                .password = "pw",
                                .loginResponse = toBytes("{\"status\":1}"),
                                .cachedNodeURIs = std::vector<std::string>{}};
    // An empty node list is written as [] and stays distinct from no list. The reply's bytes
    // travel as Base64: 12 bytes become 16 characters without padding.
    EXPECT_EQ(full.encoded(),
              R"({"email":"a@b.test","password":"pw","loginResponse":"eyJzdGF0dXMiOjF9","cachedNodeURIs":[]})");
    EXPECT_EQ(SavedCredentials::decode(full.encoded()), full);
    // Decoding accepts the fields in another order, skips unknown ones and reads a null optional
    // field as unset.
    EXPECT_EQ(SavedCredentials::decode(R"({"password":"pw","email":"e","other":[1],"loginResponse":null})"),
              (SavedCredentials{.email = "e", .password = "pw"}));
}

TEST(SavedCredentials, WrongShapesFailToDecode) {
    // A required field that is missing or null is refused, and an optional field of the wrong type
    // fails the whole decode instead of being dropped.
    for (const char* bad : {R"({"password":"pw"})", R"({"email":"e"})", R"({"email":1,"password":"pw"})",
                            R"({"email":"e","password":null})", R"({"email":"e","password":"pw","loginResponse":"%%"})",
                            R"({"email":"e","password":"pw","loginResponse":7})",
                            R"({"email":"e","password":"pw","cachedNodeURIs":"ss://a"})",
                            R"({"email":"e","password":"pw","cachedNodeURIs":[1]})", "[]", "not json", ""}) {
        EXPECT_THROW(SavedCredentials::decode(bad), JsonError) << bad;
    }
}

TEST_F(StoreFixture, SaveUpdatesTheOneItemAndKeepsItsFirstLabel) {
    EXPECT_EQ(store.load(), std::nullopt);
    const SavedCredentials first{.email = "a@b.test", .password = "one"};
    const SavedCredentials second{.email = "a@b.test", .password = "two", .loginResponse = toBytes("{}")};
    store.save(first);
    EXPECT_EQ(store.load(), first);
    store.save(second);
    EXPECT_EQ(store.load(), second);
    EXPECT_EQ(keychain->itemCount(), 1u);
    EXPECT_EQ(keychain->label(store.service(), CredentialStore::account), L10n::text("泰摩拉云服务账户"));
    const auto path = keychain->itemPath(store.service(), CredentialStore::account);
    struct stat info {};
    // The 07777 mask keeps the special bits as well as the permissions, so the file must be
    // readable and writable by its owner and nothing more.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(StoreFixture, SaveAuthenticatedKeepsNodesOnlyForTheSameAddressWithAPlan) {
    struct Case {
        std::string name;
        std::string savedEmail;
        std::string email;
        std::string reply;
        bool nodesKept;
    };
    // Nodes are dropped for another address or a reply that says there is no plan. The reply
    // "[1,2]" is not an account and says neither, so the list stays. In the first row the
    // addresses differ only in case, which counts as the same account, yet the new spelling is
    // what gets saved.
    const Case cases[] = {
        {"same address, other case, plan", "User@Example.TEST", "user@example.test", kPlanReply, true},
        {"same address, no plan", "user@example.test", "user@example.test", kNoPlanReply, false},
        {"same address, reply is no account", "user@example.test", "user@example.test", "[1,2]", true},
        {"other address", "other@example.test", "user@example.test", kPlanReply, false},
    };
    for (const auto& c : cases) {
        // Saving replaces the whole record, so each row starts with two nodes whatever the row
        // before it left.
        saveWithNodes(c.savedEmail);
        store.saveAuthenticated(c.email, " pass word ", toBytes(c.reply));
        const auto saved = store.load();
        ASSERT_TRUE(saved) << c.name;
        EXPECT_EQ(saved->email, c.email) << c.name;
        EXPECT_EQ(saved->password, " pass word ") << c.name;
        EXPECT_EQ(saved->loginResponse, toBytes(c.reply)) << c.name;
        EXPECT_EQ(saved->cachedNodeURIs.has_value(), c.nodesKept) << c.name;
    }
}

TEST_F(StoreFixture, SaveAuthenticatedOverwritesAnUnreadableItem) {
    // Planting bypasses the store's encoder. The login must still be saved over such an item, with
    // no nodes, because no old list can be read from it.
    keychain->plant(store.service(), CredentialStore::account, toBytes("{not json"));
    EXPECT_THROW(store.load(), JsonError);
    store.saveAuthenticated("user@example.test", "pw", toBytes(kPlanReply));
    EXPECT_EQ(store.load()->cachedNodeURIs, std::nullopt);
    EXPECT_EQ(keychain->itemCount(), 1u);

    // A read refused by the keychain counts as no record too; the save then reports its own failure.
    saveWithNodes("user@example.test");
    keychain->setLocked(true);
    EXPECT_EQ(storeStatusOf([&] { store.saveAuthenticated("user@example.test", "pw", toBytes(kPlanReply)); }),
              KeychainStatus::interactionNotAllowed);
    keychain->setLocked(false);
    // The refused save must leave the earlier record and its nodes in place.
    EXPECT_TRUE(savedNodes());
}

TEST_F(StoreFixture, SaveNodesReplacesOnlyTheSameAccountsList) {
    store.saveNodes({{0, "A", "SS", "ss://x"}}, "user@example.test");  // no item: nothing, no error
    EXPECT_EQ(store.load(), std::nullopt);

    saveWithNodes("user@example.test");
    // A list that arrives for another address is ignored without an error, so one account's nodes
    // cannot end up under another.
    store.saveNodes({{0, "A", "SS", "ss://x"}}, "someone@example.test");
    EXPECT_EQ(savedNodes(), (std::vector<std::string>{"ss://a", "ss://b"}));
    store.saveNodes({{0, "A", "SS", "ss://x"}, {1, "B", "VLESS", "vless://y"}}, "USER@example.test");
    EXPECT_EQ(savedNodes(), (std::vector<std::string>{"ss://x", "vless://y"}));
    // An empty list replaces the old one and is kept as an empty list, not as an unset field.
    store.saveNodes({}, "user@example.test");
    EXPECT_EQ(savedNodes(), std::vector<std::string>{});
    EXPECT_EQ(store.load()->password, "pw");

    keychain->plant(store.service(), CredentialStore::account, toBytes("[]"));
    // Unlike saveAuthenticated, this call has no full record to write in place of an unreadable
    // item, so the decoding error reaches the caller.
    EXPECT_THROW(store.saveNodes({}, "user@example.test"), JsonError);
}

TEST_F(StoreFixture, RemoveAndKeychainFailures) {
    store.remove();  // nothing there: done
    saveWithNodes("user@example.test");
    store.remove();
    EXPECT_EQ(store.load(), std::nullopt);
    store.remove();

    saveWithNodes("user@example.test");
    keychain->setLocked(true);
    // All four operations report the locked keychain. Neither a load nor a removal may pass it off
    // as "no item", which would look like a signed-out user or a finished removal.
    EXPECT_EQ(storeStatusOf([&] { store.load(); }), -25308);
    EXPECT_EQ(storeStatusOf([&] { store.save({.email = "e", .password = "p"}); }), -25308);
    EXPECT_EQ(storeStatusOf([&] { store.remove(); }), -25308);
    EXPECT_EQ(storeStatusOf([&] { store.saveNodes({}, "user@example.test"); }), -25308);
    keychain->setLocked(false);
    // The forced status stays in force until it is cleared with nullopt, which has to happen
    // before the load below can succeed.
    keychain->failWith(-25291);
    EXPECT_EQ(storeStatusOf([&] { store.save({.email = "e", .password = "p"}); }), -25291);
    keychain->failWith(std::nullopt);
    EXPECT_EQ(store.load()->email, "user@example.test");  // a failed save changed nothing
}

TEST(CredentialStoreError, MessageCarriesTheSignedStatus) {
    const CredentialStore::StoreError error(-25308);
    // Rendering with an explicit language checks both texts in one run, whatever language the
    // process uses.
    EXPECT_EQ(inLanguage(error.localizedText(), true), "无法访问本机密钥环（-25308），请检查密钥环是否已解锁。");
    EXPECT_EQ(inLanguage(error.localizedText(), false),
              "Unable to access the keyring (-25308). Make sure it is unlocked.");
    EXPECT_EQ(error.errorDescription(), L10n::text(error.localizedText()));
    // The error code is a separate number from the keychain status: 0 here, while the status is
    // -25308.
    EXPECT_EQ(error.errorCode(), 0);
}

}  // namespace
}  // namespace velora

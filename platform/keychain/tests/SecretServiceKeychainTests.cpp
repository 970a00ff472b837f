#include "platform/keychain/SecretServiceKeychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "platform/keychain/tests/KeychainContract.h"
#include "testsupport/ScopedEnvironment.h"
#include "testsupport/TempRoot.h"

// Run under scripts/keyring-run: a throw-away gnome-keyring whose login keyring is unlocked.
namespace velora::testing {
namespace {

using namespace KeychainStatus;

// Connected on first use and kept for the life of the process, so callers must not release it.
// Errors are dropped, which leaves a null pointer when there is no service.
SecretService* service() {
    static SecretService* connected = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    return connected;
}

// Labels of the items stored under (service, account), read past our layer.
std::vector<std::string> labels(std::string_view serviceName, std::string_view account) {
    // This table has no free functions and borrows its strings, so the two local copies must live
    // until the search is done. The casts only satisfy GLib's signature.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const std::string s(serviceName), a(account);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(a.c_str()));
    // The null schema matches on the attributes alone, so an item stored under another schema name
    // would show up here too.
    GList* items = secret_service_search_sync(service(), nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
    g_hash_table_unref(attributes);
    std::vector<std::string> out;
    for (GList* entry = items; entry; entry = entry->next) {
        // libsecret returns a newly allocated string, which is copied into the vector and then
        // freed.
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
    // This list borrows the collection, so below its nodes are freed by themselves and the
    // collection is released separately. `locked` comes back with its own references and is freed
    // together with them.
    GList* objects = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    secret_service_lock_sync(service(), objects, nullptr, &locked, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    // The service reports what it actually locked. Without this check, a lock that did not happen
    // would look like a fault in the keychain under test.
    ASSERT_EQ(g_list_length(locked), 1u);
    g_list_free_full(locked, g_object_unref);
    g_list_free(objects);
    g_object_unref(collection);
}

// Calls a method of the bus itself, not of the keyring. The call takes over the floating
// `arguments`, the reply must have the given type, and -1 selects the default timeout. A failure
// is recorded in the test and gives null; otherwise the caller must unref the reply.
GVariant* callBus(GDBusConnection* connection, const char* method, GVariant* arguments, const char* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, arguments, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

// Stands on the session bus where the desktop's password prompter would be, and counts every call
// the keyring makes to it (each one a prompt shown to the person), refusing it.
class PrompterWatch {
public:
    // Opens a private connection instead of GLib's shared one, so the filter sees just the traffic
    // of this watch and the destructor can close it without disturbing others. The filter goes on
    // before the name is requested, so no call to that name can arrive uncounted.
    PrompterWatch() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        connection_ =
            g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        g_free(address);
        if (!connection_) {
            ADD_FAILURE() << "no session bus";
            return;
        }
        g_dbus_connection_add_filter(connection_, &PrompterWatch::filter, this, nullptr);
        GVariant* reply =
            callBus(connection_, "RequestName",
                    g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* do not queue */), "(u)");
        // Stays 0 if the request failed, so the check below fails then as well. A reply of 1 means
        // that this connection now owns the name.
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        EXPECT_EQ(result, 1u) << "the prompter's name is taken";
    }
    // The connection is null if the constructor found no bus. Closing it also gives up the
    // prompter's name.
    ~PrompterWatch() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    // The filter holds a pointer to this object, so a copy would not receive the calls and would
    // close the same connection twice.
    PrompterWatch(const PrompterWatch&) = delete;
    PrompterWatch& operator=(const PrompterWatch&) = delete;

    int prompts() const { return prompts_; }

private:
    // GDBus runs filters on its own worker thread. Returning the message passes it on, and
    // returning null means that the filter has consumed it and must have released it. Replies,
    // signals and outgoing calls, such as the name request, pass through uncounted.
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        ++static_cast<PrompterWatch*>(self)->prompts_;
        // An error reply answers the keyring at once. Swallowing the call without one would leave
        // the keyring waiting for the prompter.
        GDBusMessage* refusal =
            g_dbus_message_new_method_error_literal(message, "org.freedesktop.DBus.Error.AccessDenied", "no prompts");
        g_dbus_connection_send_message(connection, refusal, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(refusal);
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    // Atomic because the worker thread increments it while the test thread reads it.
    std::atomic<int> prompts_ = 0;
};

TEST(SecretServiceKeychain, KeepsTheKeychainContract) {
    const TempRoot root;
    SecretServiceKeychain keychain(root.path() / "keychain.lock");
    checkKeychainContract(keychain);
}

TEST(SecretServiceKeychain, UpdateKeepsTheOneItemAndItsLabel) {
    const TempRoot root;
    SecretServiceKeychain keychain(root.path() / "keychain.lock");
    // A label outside ASCII also checks that its UTF-8 bytes survive the trip to the service and
    // back.
    ASSERT_EQ(keychain.add("svc.label", "acct", "泰摩拉云服务账户", toBytes("a")), success);
    ASSERT_EQ(keychain.update("svc.label", "acct", toBytes("b")), success);
    // A single entry shows that the update changed the item in place: a second item would add a
    // second label.
    EXPECT_EQ(labels("svc.label", "acct"), std::vector<std::string>{"泰摩拉云服务账户"});
    EXPECT_EQ(keychain.copy("svc.label", "acct").data, toBytes("b"));
    EXPECT_EQ(keychain.remove("svc.label", "acct"), success);
    EXPECT_TRUE(labels("svc.label", "acct").empty());
}

TEST(SecretServiceKeychain, AddCreatesTheLockFileOwnerOnly) {
    const TempRoot root;
    // The folders above the lock file are part of the path on purpose, so that `add` has to create
    // them first.
    const auto lockFile = root.path() / "Library/Application Support/Tesmora/keychain.lock";
    SecretServiceKeychain keychain(lockFile);
    ASSERT_EQ(keychain.add("svc.lockfile", "acct", "L", toBytes("a")), success);
    EXPECT_EQ(std::filesystem::status(lockFile).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(keychain.remove("svc.lockfile", "acct"), success);
    // With XDG_DATA_HOME unset, the location has to come from HOME. The root "/r" is then put in
    // front of the result.
    const testing::ScopedEnvironment environment({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", std::nullopt}});
    EXPECT_EQ(SecretServiceKeychain::defaultLockFile("/r"), "/r/home/ann/.local/share/tesmora/keychain.lock");
}

// Runs in its own keyring session: it locks the login keyring for good. The desktop's prompter
// is reachable, so a call that asked to unlock would raise a password prompt and wait for it.
TEST(SecretServiceKeychainLocked, EveryCallReportsTheLockedKeyringWithoutAPromptAndNothingFallsBack) {
    const TempRoot root;
    SecretServiceKeychain keychain(root.path() / "keychain.lock");
    // Stored while the keyring is still open, so that the calls below meet an item that exists but
    // is locked.
    ASSERT_EQ(keychain.add("svc.locked", "acct", "L", toBytes("stored before")), success);
    lockDefaultCollection();
    const PrompterWatch prompter;

    const auto copied = keychain.copy("svc.locked", "acct");
    EXPECT_EQ(copied.status, interactionNotAllowed);
    EXPECT_EQ(copied.data, std::nullopt);
    EXPECT_EQ(keychain.update("svc.locked", "acct", toBytes("x")), interactionNotAllowed);
    // A new account gets past the duplicate check and is stopped by the locked collection. Adding
    // "acct" again would return duplicateItem instead, since locked items are found too.
    EXPECT_EQ(keychain.add("svc.locked", "new", "L", toBytes("x")), interactionNotAllowed);
    EXPECT_EQ(keychain.remove("svc.locked", "acct"), interactionNotAllowed);
    // Searching works on a locked keyring, so this is a true no-match and shows that the refused
    // add stored nothing.
    EXPECT_EQ(keychain.copy("svc.locked", "new").status, itemNotFound);
    EXPECT_EQ(prompter.prompts(), 0);
    // No file stands in for the keyring.
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
        EXPECT_EQ(entry.path().filename(), "keychain.lock");
    }

    // What the watch would see: libsecret's own password store unlocks, and the keyring prompts.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("svc.locked"));
    SecretValue* value = secret_value_new("x", 1, "application/octet-stream");
    static const SecretSchema schema = {"com.tesmora.mac.GenericPassword",
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}}};
    // The result is ignored: the store is expected to fail because its prompt is refused. What
    // matters is that it asks.
    secret_password_storev_binary_sync(&schema, attributes, SECRET_COLLECTION_DEFAULT, "L", value, nullptr, nullptr);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    // Shows that the watch does register prompts, without which the zero above would prove
    // nothing.
    EXPECT_GE(prompter.prompts(), 1);
}

// Runs in its own keyring session: the keyring daemon stops answering (stopped, not gone).
TEST(SecretServiceKeychainStalled, EveryCallGivesUpAtItsDeadline) {
    const TempRoot root;
    // Set up with the usual deadline: a first call under load may take longer than the short one.
    ASSERT_EQ(SecretServiceKeychain(root.path() / "keychain.lock").add("svc.stalled", "acct", "L", toBytes("a")),
              success);
    // Short enough that the four stalled calls take about 4 x 200 = 800 ms together.
    SecretServiceKeychain keychain(root.path() / "keychain.lock", std::chrono::milliseconds(200));
    // Asks the bus which process owns the Secret Service name, so the right daemon is stopped
    // without searching for it by process name.
    GVariant* reply = callBus(g_dbus_proxy_get_connection(G_DBUS_PROXY(service())), "GetConnectionUnixProcessID",
                              g_variant_new("(s)", "org.freedesktop.secrets"), "(u)");
    ASSERT_NE(reply, nullptr);
    guint32 daemon = 0;
    g_variant_get(reply, "(u)", &daemon);
    g_variant_unref(reply);
    // A stopped process keeps its bus name, so requests are still delivered but get no answer.
    // Killing it would test a missing service instead.
    ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGSTOP), 0);
    // Resumes the daemon however the test ends, so it is not left stopped. It is created once the
    // stop has succeeded.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{static_cast<pid_t>(daemon)};

    // The bus gives up on a call after 25 s; each of these ends long before.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(keychain.copy("svc.stalled", "acct").status, notAvailable);
    EXPECT_EQ(keychain.update("svc.stalled", "acct", toBytes("b")), notAvailable);
    EXPECT_EQ(keychain.add("svc.stalled", "new", "L", toBytes("b")), notAvailable);
    EXPECT_EQ(keychain.remove("svc.stalled", "acct"), notAvailable);
    // The bound lies below a single 25 s bus timeout, so even one call that ignored its deadline
    // would fail here, while a slow machine has ample room beyond the expected 800 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Runs without any Secret Service on the bus.
TEST(SecretServiceKeychainNoService, EveryCallReportsNotAvailable) {
    const TempRoot root;
    SecretServiceKeychain keychain(root.path() / "keychain.lock");
    // Connecting already fails, so this is notAvailable and not itemNotFound: a caller can tell an
    // absent service from an absent item.
    EXPECT_EQ(keychain.copy("svc", "acct").status, notAvailable);
    EXPECT_EQ(keychain.update("svc", "acct", toBytes("x")), notAvailable);
    // The lock file can still be taken without a service, so this call too gets as far as
    // connecting before it fails.
    EXPECT_EQ(keychain.add("svc", "acct", "L", toBytes("x")), notAvailable);
    EXPECT_EQ(keychain.remove("svc", "acct"), notAvailable);
}

}  // namespace
}  // namespace velora::testing

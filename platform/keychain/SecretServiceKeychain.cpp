/*
 * Turns keychain calls into libsecret requests against the desktop's Secret Service. Each of the
 * four calls follows one path: start a deadline, connect, search by service and account, then act
 * on the items found. The helpers hand back either a result or a status code, and a call returns
 * at the first status that is not success. The deadline's cancellable goes into each blocking
 * libsecret request, so the steps of one call share a single time limit. Adding takes a file lock
 * before all of this and keeps it until the item has been created.
 */
#include "platform/keychain/SecretServiceKeychain.h"

#include <sys/file.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <libsecret/secret.h>

#include "platform/files/Files.h"

namespace velora {
namespace {

using KeychainStatus::Code;

// One schema for every item of the application, matched by its name as well as its attributes.
const SecretSchema* schema() {
    // The entry with a null name ends the attribute list, and the zero and null values after it
    // fill the struct's reserved members. Static storage keeps the returned pointer valid after
    // the function ends.
    static const SecretSchema value = {
        "com.tesmora.mac.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

// These deleters let unique_ptr release GLib and libsecret objects on each return path. unique_ptr
// skips the deleter for a null pointer, so a call that set no error needs no check.
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct CollectionUnref {
    void operator()(SecretCollection* collection) const { g_object_unref(collection); }
};
struct ItemUnref {
    void operator()(SecretItem* item) const { g_object_unref(item); }
};
// Frees the list nodes and drops the list's reference to each item. An item pointer taken from the
// list is therefore borrowed and must not be used after the list is gone.
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using Error = std::unique_ptr<GError, ErrorFree>;
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using Items = std::unique_ptr<GList, ItemListFree>;
using Collection = std::unique_ptr<SecretCollection, CollectionUnref>;
using Item = std::unique_ptr<SecretItem, ItemUnref>;

// Cancels every libsecret call made with `cancellable()` once `limit` has passed, so a service that
// does not answer holds the caller no longer than that.
class Deadline {
public:
    // The thread sleeps until the limit passes or a stop is requested. The predicate stays false,
    // so a spurious wake-up does not end the wait early. A call that finishes in time destroys
    // this object, which requests the stop and joins the thread at once instead of sitting out the
    // rest of the limit. A cancelled GCancellable stays cancelled, so later steps of the same call
    // fail straight away rather than getting a fresh limit each.
    explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        watchdog_ = std::jthread([cancellable = cancellable_.get(), limit](std::stop_token stop) {
            std::mutex mutex;
            std::unique_lock lock(mutex);
            std::condition_variable_any().wait_for(lock, stop, limit, [] { return false; });
            if (!stop.stop_requested()) g_cancellable_cancel(cancellable);
        });
    }
    GCancellable* cancellable() const { return cancellable_.get(); }

private:
    // Must stay declared before the thread. Members are destroyed in reverse order, so the thread,
    // which holds only a raw pointer to this object, is joined first.
    std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
    std::jthread watchdog_;  // ends before the cancellable goes
};

// A failed call's status: a locked keyring, or the service is not usable.
Code statusOf(const GError* error) {
    // Cancellation arrives as an error of GIO's domain, so a passed deadline falls through to
    // notAvailable. So does a null error, which callers pass when libsecret returned nothing
    // without giving a reason.
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return KeychainStatus::interactionNotAllowed;
    }
    return KeychainStatus::notAvailable;
}

// The table owns copies of its keys and values and frees them with g_free. The values are copied
// by length because a string_view need not end in a zero byte.
Attributes attributes(std::string_view service, std::string_view account) {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
    return table;
}

// The length is passed explicitly, so values with zero bytes inside are stored whole. libsecret
// copies the bytes, so `data` need not outlive this call.
Value secretValue(ByteView data) {
    return Value(secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                  "application/octet-stream"));
}

// The service connection, or the status of its failure. The connection is shared by the process.
struct Connection {
    Service service;
    Code status = KeychainStatus::success;
};

// Opens the session that secrets travel over as part of connecting, so a failure to do so shows up
// here, before an item is touched. The caller gets its own reference to the shared connection, and
// releasing it leaves the other holders' references intact.
Connection connect(GCancellable* cancellable) {
    GError* raw = nullptr;
    Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
    Error error(raw);
    if (!service) return {nullptr, statusOf(error.get())};
    return {std::move(service), KeychainStatus::success};
}

// Every matching item, locked ones included; nothing is unlocked and no secret is loaded.
struct Search {
    Items items;
    Code status = KeychainStatus::success;
};

// An empty list is a null pointer in GLib, so no match and failure both return null. The error
// decides between them: no match is success with null items. Without SECRET_SEARCH_ALL the service
// would return a single match, and both the skipping of locked items and the removal of duplicates
// need the whole list.
Search search(SecretService* service, std::string_view serviceName, std::string_view account,
              GCancellable* cancellable) {
    GError* raw = nullptr;
    const Attributes wanted = attributes(serviceName, account);
    Items items(secret_service_search_sync(service, schema(), wanted.get(), SECRET_SEARCH_ALL, cancellable, &raw));
    Error error(raw);
    if (error) return {nullptr, statusOf(error.get())};
    return {std::move(items), KeychainStatus::success};
}

// The first unlocked match, or nullptr with itemNotFound or, when only locked ones exist,
// interactionNotAllowed.
SecretItem* firstUnlocked(GList* items, Code& status) {
    // Starts from the answer that holds if the loop finds nothing. For a locked item followed by
    // an unlocked one, the status begins as interactionNotAllowed and becomes success at the
    // second item. The returned pointer is borrowed from the list.
    status = items ? KeychainStatus::interactionNotAllowed : KeychainStatus::itemNotFound;
    for (GList* entry = items; entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (!secret_item_get_locked(item)) {
            status = KeychainStatus::success;
            return item;
        }
    }
    return nullptr;
}

// An exclusive lock on the shared lock file for as long as it lives.
class AddLock {
public:
    // A failure to create the folder, open the file or take the lock does not throw. It leaves no
    // descriptor, `held()` answers false, and `add` reports notAvailable. The kernel drops the
    // lock when the descriptor closes, also when the process dies. Two locks within one process
    // exclude each other too, since each opens the file itself.
    explicit AddLock(const std::filesystem::path& path) {
        try {
            files::mkdir(path.parent_path(), files::ownerOnlyFolderMode, true);
            fd_ = files::open(path, O_RDWR | O_CREAT, files::ownerOnlyFileMode);
        } catch (const std::system_error&) {
            return;
        }
        // A signal can interrupt the wait without the lock having been taken, so EINTR tries
        // again. Other errors give up the descriptor, because an open file without its lock must
        // not count as held.
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                fd_ = UniqueFd();
                return;
            }
        }
    }
    bool held() const { return fd_.get() >= 0; }

private:
    UniqueFd fd_;
};

}  // namespace

// The path is written in its macOS form and `files::resolve` maps it to the platform's place. With
// root "/r", HOME "/home/ann" and no XDG_DATA_HOME it becomes
// "/r/home/ann/.local/share/tesmora/keychain.lock".
std::filesystem::path SecretServiceKeychain::defaultLockFile(const std::filesystem::path& systemRoot) {
    return files::resolve(systemRoot, "~/Library/Application Support/Tesmora/keychain.lock");
}

std::shared_ptr<Keychain> SecretServiceKeychain::shared() {
    // A local static is initialised once, even when several threads make the first call together.
    static const auto keychain = std::make_shared<SecretServiceKeychain>(defaultLockFile());
    return keychain;
}

SecretServiceKeychain::SecretServiceKeychain(std::filesystem::path lockFile, std::chrono::milliseconds deadline)
    : lockFile_(std::move(lockFile)), deadline_(deadline) {}

Keychain::CopyResult SecretServiceKeychain::copy(std::string_view service, std::string_view account) {
    const Deadline deadline(deadline_);
    const Connection connection = connect(deadline.cancellable());
    if (!connection.service) return {connection.status, std::nullopt};
    const Search found = search(connection.service.get(), service, account, deadline.cancellable());
    if (found.status != KeychainStatus::success) return {found.status, std::nullopt};
    Code status = KeychainStatus::success;
    SecretItem* item = firstUnlocked(found.items.get(), status);
    if (!item) return {status, std::nullopt};

    GError* raw = nullptr;
    // The search left secrets unloaded, so the chosen item's value is fetched here, within the
    // same deadline.
    const bool loaded = secret_item_load_secret_sync(item, deadline.cancellable(), &raw);
    Error error(raw);
    if (!loaded) return {statusOf(error.get()), std::nullopt};
    const Value value(secret_item_get_secret(item));
    // A load may report success and still leave no value. It is answered like a locked item, so
    // that success always comes with data.
    if (!value) return {KeychainStatus::interactionNotAllowed, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    // The bytes belong to `value`, so they are copied out before it is released. The length comes
    // from libsecret, not from a terminating zero. A stored empty value gives empty Bytes, which
    // differs from the missing data of a failure.
    return {KeychainStatus::success, Bytes(begin, begin + length)};
}

Code SecretServiceKeychain::update(std::string_view service, std::string_view account, ByteView data) {
    const Deadline deadline(deadline_);
    const Connection connection = connect(deadline.cancellable());
    if (!connection.service) return connection.status;
    const Search found = search(connection.service.get(), service, account, deadline.cancellable());
    if (found.status != KeychainStatus::success) return found.status;
    Code status = KeychainStatus::success;
    SecretItem* item = firstUnlocked(found.items.get(), status);
    if (!item) return status;

    GError* raw = nullptr;
    const Value value = secretValue(data);
    // Sets the secret on the existing item, which leaves its label and attributes as they were. If
    // several items match, the first unlocked one changes, which is also the one `copy` picks.
    const bool stored = secret_item_set_secret_sync(item, value.get(), deadline.cancellable(), &raw);
    Error error(raw);
    return stored ? KeychainStatus::success : statusOf(error.get());
}

Code SecretServiceKeychain::add(std::string_view service, std::string_view account, std::string_view label,
                                ByteView data) {
    // Must come before the search and outlive the creation. If two processes add the same item,
    // the second waits here, then finds the first one's item and returns duplicateItem. Being
    // declared first, the lock is released last.
    const AddLock lock(lockFile_);
    if (!lock.held()) return KeychainStatus::notAvailable;
    const Deadline deadline(deadline_);
    const Connection connection = connect(deadline.cancellable());
    if (!connection.service) return connection.status;
    const Search found = search(connection.service.get(), service, account, deadline.cancellable());
    if (found.status != KeychainStatus::success) return found.status;
    // Locked matches are in the list too, so an existing item counts as a duplicate even when its
    // keyring is locked.
    if (found.items) return KeychainStatus::duplicateItem;

    // Created in the collection itself: libsecret's password store would answer a locked
    // collection with an unlock, which raises the desktop's password prompt and waits for it.
    GError* raw = nullptr;
    const Collection collection(secret_collection_for_alias_sync(connection.service.get(), SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, deadline.cancellable(), &raw));
    Error error(raw);
    // No collection behind the default alias gives null without an error, which statusOf turns
    // into notAvailable.
    if (!collection) return statusOf(error.get());
    if (secret_collection_get_locked(collection.get())) return KeychainStatus::interactionNotAllowed;

    // No match under the lock, so this creates the one item rather than replacing another.
    const Attributes wanted = attributes(service, account);
    // libsecret wants a zero-terminated label, which a string_view does not promise.
    const std::string labelText(label);
    const Value value = secretValue(data);
    // `raw` can be reused because it is still null here: GLib requires that of an error argument,
    // and a failed lookup would have returned above.
    const Item created(secret_item_create_sync(collection.get(), schema(), wanted.get(), labelText.c_str(), value.get(),
                                               SECRET_ITEM_CREATE_NONE, deadline.cancellable(), &raw));
    error.reset(raw);
    return created ? KeychainStatus::success : statusOf(error.get());
}

Code SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
    const Deadline deadline(deadline_);
    const Connection connection = connect(deadline.cancellable());
    if (!connection.service) return connection.status;
    const Search found = search(connection.service.get(), service, account, deadline.cancellable());
    if (found.status != KeychainStatus::success) return found.status;
    if (!found.items) return KeychainStatus::itemNotFound;
    // Items are deleted one at a time, and the first locked item or failure ends the call. Items
    // deleted before that stay deleted, and a later call searches afresh for what remains.
    for (GList* entry = found.items.get(); entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item)) return KeychainStatus::interactionNotAllowed;
        GError* raw = nullptr;
        const bool deleted = secret_item_delete_sync(item, deadline.cancellable(), &raw);
        Error error(raw);
        if (!deleted) return statusOf(error.get());
    }
    return KeychainStatus::success;
}

}  // namespace velora

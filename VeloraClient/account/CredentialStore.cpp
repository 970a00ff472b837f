/*
 * Keeps the signed-in account as one encoded record in a single keychain item. Every write goes
 * through `save`, which replaces the whole record. `saveAuthenticated` and `saveNodes` therefore
 * load the old record first and carry over what must survive. Nothing locks the item between that
 * load and the save, so the last writer wins.
 */
#include "VeloraClient/account/CredentialStore.h"

#include "VeloraClient/account/VeloraAccount.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/unicode/Unicode.h"

namespace velora {
namespace {

// Full Unicode lower-casing makes "Ann@x" and "ann@x" the same account; nothing is trimmed.
bool sameAddress(std::string_view a, std::string_view b) {
    return unicode::toLowerFull(a) == unicode::toLowerFull(b);
}

}  // namespace

LocalizedText CredentialStore::StoreError::localizedText() const {
    return localized("无法访问本机密钥环（", arg(status_), "），请检查密钥环是否已解锁。");
}

std::optional<std::string> CredentialStore::StoreError::errorDescription() const {
    return L10n::text(localizedText());
}

CredentialStore::CredentialStore(std::string service)
    : CredentialStore(std::move(service), SecretServiceKeychain::shared()) {}

CredentialStore::CredentialStore(std::string service, std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)), keychain_(std::move(keychain)) {}

std::optional<SavedCredentials> CredentialStore::load() const {
    const auto copied = keychain_->copy(service_, account);
    if (copied.status == KeychainStatus::itemNotFound) return std::nullopt;
    if (copied.status != KeychainStatus::success) throw StoreError(copied.status);
    // Success without data is an error too, not an absent item; the error then carries the success
    // code.
    if (!copied.data) throw StoreError(KeychainStatus::success);
    return SavedCredentials::decode(toString(*copied.data));
}

void CredentialStore::save(const SavedCredentials& credentials) const {
    const Bytes value = toBytes(credentials.encoded());
    // Updating comes first, so the label is needed only when the item is created.
    auto status = keychain_->update(service_, account, value);
    if (status == KeychainStatus::itemNotFound) {
        status = keychain_->add(service_, account, L10n::text("泰摩拉云服务账户"), value);
    }
    if (status != KeychainStatus::success) throw StoreError(status);
}

void CredentialStore::saveAuthenticated(std::string_view email, std::string_view password, ByteView response) const {
    std::optional<SavedCredentials> saved;
    try {
        saved = load();
    } catch (...) {
        // An unreadable item is overwritten by the fresh record.
    }
    bool hasPlan = true;
    try {
        hasPlan = !VeloraAccount::decode(toString(response)).hasNoPlan();
    } catch (...) {
        // A reply that is no account record says nothing against keeping the nodes.
    }
    std::optional<std::vector<std::string>> nodes;
    // Without all three conditions `nodes` stays empty and the new record has no cached list.
    // Logging in as "b@x" over a record of "a@x" thus drops the nodes of "a@x".
    if (hasPlan && saved && sameAddress(saved->email, email)) nodes = std::move(saved->cachedNodeURIs);
    save(SavedCredentials{.email = std::string(email),
                          .password = std::string(password),
                          .loginResponse = Bytes(response.begin(), response.end()),
                          .cachedNodeURIs = std::move(nodes)});
}

void CredentialStore::saveNodes(const std::vector<VeloraNode>& nodes, std::string_view email) const {
    auto saved = load();
    // The saved record may belong to another address by now, and one account's nodes must not land
    // in another's record.
    if (!saved || !sameAddress(saved->email, email)) return;
    std::vector<std::string> uris;
    uris.reserve(nodes.size());
    for (const auto& node : nodes) uris.push_back(node.uri);
    // An empty `nodes` stores an empty list, which differs from having no list.
    saved->cachedNodeURIs = std::move(uris);
    save(*saved);
}

void CredentialStore::remove() const {
    const auto status = keychain_->remove(service_, account);
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound) throw StoreError(status);
}

}  // namespace velora

/*
 * Finds this installation's identifier or creates it on first need. A lookup tries the cache, then
 * the stored item, then inserts a new identifier, and reads again if another process was quicker
 * to insert. Storage is reached only through the two callbacks, which `onKeychain` binds to a
 * keychain. An error while reading, opening or inserting leaves `cached_` empty, so the next call
 * starts over.
 */
#include "VeloraClient/account/InstallationIdentityStore.h"

#include "VeloraClient/account/InstallationIdentityCrypto.h"
#include "VeloraClient/account/VeloraError.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/unicode/CharacterSets.h"

namespace velora {
namespace {

// The one keychain item of the identity.
namespace InstallationIdentityKeychain {

std::optional<std::string> read(Keychain& keychain) {
    const auto copied = keychain.copy(InstallationIdentityStore::service, InstallationIdentityStore::account);
    if (copied.status == KeychainStatus::itemNotFound) return std::nullopt;
    // Kept apart from a missing item: an empty result makes the caller create a new identifier,
    // which must not happen just because the keychain could not be read.
    if (copied.status != KeychainStatus::success) throw VeloraError(VeloraError::deviceIdentityUnavailable);
    if (!copied.data) throw VeloraError(VeloraError::deviceIdentityDamaged);
    std::string text = toString(*copied.data);
    if (!unicode::isValidUtf8(text)) throw VeloraError(VeloraError::deviceIdentityDamaged);
    return text;
}

bool insert(Keychain& keychain, const std::string& sealed) {
    const auto status = keychain.add(InstallationIdentityStore::service, InstallationIdentityStore::account,
                                     InstallationIdentityStore::label, toBytes(sealed));
    if (status == KeychainStatus::success) return true;
    // Not an error: it tells the caller that an identifier exists and has to be read instead.
    if (status == KeychainStatus::duplicateItem) return false;
    throw VeloraError(VeloraError::deviceIdentityUnavailable);
}

}  // namespace InstallationIdentityKeychain

}  // namespace

InstallationIdentityStore& InstallationIdentityStore::shared() {
    static InstallationIdentityStore store = onKeychain(
        SecretServiceKeychain::shared(), [](std::string_view code) { DiagnosticLog::shared().recordDeviceCode(code); });
    return store;
}

InstallationIdentityStore::InstallationIdentityStore(Read read, Insert insert, Diagnostics diagnostics,
                                                     std::optional<Bytes> key)
    : read_(std::move(read)), insert_(std::move(insert)), diagnostics_(std::move(diagnostics)), key_(std::move(key)) {}

InstallationIdentityStore InstallationIdentityStore::onKeychain(std::shared_ptr<Keychain> keychain,
                                                                Diagnostics diagnostics, std::optional<Bytes> key) {
    // Both callbacks hold the shared pointer, which keeps the keychain alive as long as the store.
    return InstallationIdentityStore(
        [keychain] { return InstallationIdentityKeychain::read(*keychain); },
        [keychain](const std::string& sealed) { return InstallationIdentityKeychain::insert(*keychain, sealed); },
        std::move(diagnostics), std::move(key));
}

std::string InstallationIdentityStore::deviceCode() {
    return installationIdentity().code;
}

std::string InstallationIdentityStore::encryptedValue() {
    return installationIdentity().encrypted;
}

ByteView InstallationIdentityStore::sealingKey() const {
    // Gives a view, not a copy: it points into this store or at the process-wide key, so it must
    // not outlive the store.
    return key_ ? ByteView(*key_) : InstallationIdentityCrypto::key();
}

const InstallationIdentityStore::Identity& InstallationIdentityStore::installationIdentity() {
    // Once filled, `cached_` is not assigned again, so the returned reference stays valid for the
    // life of the store.
    if (cached_) return *cached_;
    if (auto stored = read_()) {
        // A damaged item stays as it is: replacing it would register another device.
        const auto uuid = InstallationIdentityCrypto::decrypt(*stored, sealingKey());
        // The stored text is kept as read. Sealing the identifier again would take a fresh nonce
        // and give a different text for the same installation.
        return cache(std::move(*stored), InstallationIdentityCrypto::deviceCode(uuid));
    }
    const auto uuid = crypto::Uuid::random();
    std::string sealed = InstallationIdentityCrypto::encrypt(uuid, std::nullopt, sealingKey());
    // The new identifier counts only once it is stored; if the insert throws or finds another
    // item, it is dropped.
    if (insert_(sealed)) return cache(std::move(sealed), InstallationIdentityCrypto::deviceCode(uuid));

    // Another process added its identifier first: that one is this installation's.
    auto winner = read_();
    // The item vanished between the refused insert and this read. The lookup fails rather than
    // trying a second insert.
    if (!winner) throw VeloraError(VeloraError::deviceIdentityUnavailable);
    const auto adopted = InstallationIdentityCrypto::decrypt(*winner, sealingKey());
    return cache(std::move(*winner), InstallationIdentityCrypto::deviceCode(adopted));
}

const InstallationIdentityStore::Identity& InstallationIdentityStore::cache(std::string encrypted,
                                                                            const std::string& code) {
    cached_ = Identity{std::move(encrypted), code};
    // Called after the cache is filled, so a callback that asks the store for its code gets the
    // cached one instead of starting another lookup. An empty callback is allowed.
    if (diagnostics_) diagnostics_(code);
    return *cached_;
}

}  // namespace velora

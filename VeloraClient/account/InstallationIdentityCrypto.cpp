/*
 * Converts between an identifier and its sealed text. The overloads without a key pass `key()` to
 * those with one, so the slow derivation is paid at the first such call only. `decrypt` undoes
 * `encrypt` and accepts only the exact shape it writes; every mismatch found ends in `damaged`,
 * which gives the same error whichever check failed.
 */
#include "VeloraClient/account/InstallationIdentityCrypto.h"

#include "VeloraClient/account/VeloraError.h"
#include "build/BuildSettings.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/KeyDerivation.h"
#include "platform/unicode/CharacterSets.h"

namespace velora::InstallationIdentityCrypto {
namespace {

// 36 is the length of an identifier's text. With a 12-byte nonce and a 16-byte tag this makes 64
// bytes, which Base64 writes as 88 characters ending in "==".
constexpr std::size_t kSealedBytes = crypto::aesGcmNonceLength + 36 + crypto::aesGcmTagLength;

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}

[[noreturn]] void damaged() {
    throw VeloraError(VeloraError::deviceIdentityDamaged);
}

}  // namespace

Bytes deriveKey(std::string_view password, std::string_view salt) {
    return crypto::pbkdf2HmacSha256(password, salt, keyDerivationIterations, crypto::aesGcmKeyLength);
}

const Bytes& key() {
    // A function-local static is initialised once even when several threads arrive together.
    static const Bytes derived =
        deriveKey(BuildSettings::installationIdentityPassword, BuildSettings::keyDerivationSalt);
    return derived;
}

std::string lowerText(const crypto::Uuid& uuid) {
    return asciiLower(uuid.text());
}

std::string deviceCode(const crypto::Uuid& uuid) {
    // For a text ending in "0123456789ab" the code is "89ab".
    return lowerText(uuid).substr(32);
}

std::string encrypt(const crypto::Uuid& uuid, std::optional<Bytes> nonce) {
    return encrypt(uuid, std::move(nonce), key());
}

std::string encrypt(const crypto::Uuid& uuid, std::optional<Bytes> nonce, ByteView key) {
    const Bytes plaintext = toBytes(lowerText(uuid));
    // A given nonce makes the result reproducible; GCM requires that a nonce is not used twice
    // under one key.
    const Bytes sealed = nonce ? crypto::aesGcmSeal(key, plaintext, *nonce) : crypto::aesGcmSeal(key, plaintext);
    if (sealed.size() != kSealedBytes) damaged();
    return crypto::base64Encode(sealed);
}

crypto::Uuid decrypt(std::string_view sealed) {
    return decrypt(sealed, key());
}

crypto::Uuid decrypt(std::string_view sealed, ByteView key) {
    if (sealed.size() != sealedTextLength || !sealed.ends_with("==")) damaged();
    const auto box = crypto::base64DecodeStrict(sealed);
    if (!box || box->size() != kSealedBytes) damaged();
    // Only the canonical form: the bits Base64 leaves over before "==" must be zero.
    if (crypto::base64Encode(*box) != sealed) damaged();
    const auto plaintext = crypto::aesGcmOpen(key, *box);
    if (!plaintext || plaintext->size() != 36) damaged();
    const std::string text = toString(*plaintext);
    if (!unicode::isValidUtf8(text)) damaged();
    const auto uuid = crypto::Uuid::fromText(text);
    // Writing the identifier out again and comparing admits upper-case letters but no other
    // spelling.
    if (!uuid || lowerText(*uuid) != asciiLower(text)) damaged();
    return *uuid;
}

}  // namespace velora::InstallationIdentityCrypto

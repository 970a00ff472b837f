/*
 * Prints one JSON line that identifies a sealed installation identity by size and SHA-256 digests,
 * without showing the sealed text or the identifier.
 */
#include <nlohmann/json.hpp>

#include "VeloraClient/account/InstallationIdentityCrypto.h"
#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/self-verification/ServiceVerification.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/Sha256.h"
#include "platform/terminal/Console.h"

namespace velora::ServiceVerification {
namespace {

std::string hexDigest(std::string_view text) {
    return crypto::hexEncodeLower(crypto::sha256(toBytes(text)));
}

}  // namespace

// The size and first digest cover the sealed text as given, not decrypted; the identifier is
// hashed in its lower-case text form, so letter case cannot change the digest.
std::string fingerprintLine(std::string_view sealedText, const crypto::Uuid& identifier) {
    // The object's keys are kept sorted, so dump() writes them in the one documented order.
    nlohmann::json line = {
        {"ciphertext_bytes", sealedText.size()},
        {"ciphertext_sha256", hexDigest(sealedText)},
        {"uuid_sha256", hexDigest(InstallationIdentityCrypto::lowerText(identifier))},
    };
    return line.dump();
}

void installationIdentityFingerprint(InstallationIdentityStore& store, terminal::Console& console) {
    const std::string sealed = store.encryptedValue();
    // Decryption comes before any output, so if it throws, no partial line is printed.
    const auto identifier = InstallationIdentityCrypto::decrypt(sealed);
    console.writeLine(fingerprintLine(sealed, identifier));
}

}  // namespace velora::ServiceVerification

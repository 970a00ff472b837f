#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Uuid.h"
#include "runtime/Bytes.h"

// Sealing of the installation identifier: AES-256-GCM under a key derived once per process from
// the build's identity password and salt, written as 88 characters of Base64.
namespace velora::InstallationIdentityCrypto {

inline constexpr unsigned keyDerivationIterations = 210'000;
inline constexpr std::size_t sealedTextLength = 88;

// The key from a password and salt; the build's own key is derived with it once, on first use.
Bytes deriveKey(std::string_view password, std::string_view salt);
const Bytes& key();

// The identifier's lower-case text sealed under `key` (the build's key when absent), with a fresh
// nonce unless one is given.
std::string encrypt(const crypto::Uuid& uuid, std::optional<Bytes> nonce = std::nullopt);
std::string encrypt(const crypto::Uuid& uuid, std::optional<Bytes> nonce, ByteView key);

// The identifier of a sealed text; throws VeloraError::deviceIdentityDamaged for anything else.
crypto::Uuid decrypt(std::string_view sealed);
crypto::Uuid decrypt(std::string_view sealed, ByteView key);

// The canonical lower-case text of an identifier, and its device code (the last four characters).
std::string lowerText(const crypto::Uuid& uuid);
std::string deviceCode(const crypto::Uuid& uuid);

}  // namespace velora::InstallationIdentityCrypto

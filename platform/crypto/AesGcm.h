#pragma once

#include <optional>

#include "runtime/Bytes.h"

namespace velora::crypto {

// AES-256-GCM without additional data. The sealed form is nonce (12 bytes) || ciphertext ||
// tag (16 bytes), with a fresh random nonce for every seal.
inline constexpr std::size_t aesGcmKeyLength = 32;
inline constexpr std::size_t aesGcmNonceLength = 12;
inline constexpr std::size_t aesGcmTagLength = 16;

// Throws std::invalid_argument for a key that is not 32 bytes long.
Bytes aesGcmSeal(ByteView key, ByteView plaintext);
// The same under a nonce of the caller's, which must be 12 bytes long and never reused with the key.
Bytes aesGcmSeal(ByteView key, ByteView plaintext, ByteView nonce);

// No value when the sealed data is shorter than nonce and tag together or does not authenticate
// under the key. Throws std::invalid_argument for a key that is not 32 bytes long.
std::optional<Bytes> aesGcmOpen(ByteView key, ByteView sealed);

}  // namespace velora::crypto

/*
 * Derives key bytes from a password and salt with OpenSSL's PBKDF2; the text overload hands its
 * characters on as bytes, so both forms share the same checks.
 */
#include "platform/crypto/KeyDerivation.h"

#include <climits>

#include <openssl/evp.h>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/OpenSSLLibrary.h"

namespace velora::crypto {

Bytes pbkdf2HmacSha256(ByteView password, ByteView salt, unsigned iterations, std::size_t length) {
    constexpr auto limit = static_cast<std::size_t>(INT_MAX);
    // OpenSSL takes these numbers as int, so they are checked before the casts could turn one
    // negative, and before the key is allocated. An empty password or salt passes.
    if (iterations == 0 || iterations > INT_MAX || length == 0 || length > limit || password.size() > limit ||
        salt.size() > limit) {
        throw std::invalid_argument("PBKDF2 parameters out of range");
    }
    initialiseOpenSSL();
    Bytes key(length);
    const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                     salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations),
                                     EVP_sha256(), static_cast<int>(length), key.data());
    if (ok != 1) throw CryptoError("PBKDF2 failed");
    return key;
}

Bytes pbkdf2HmacSha256(std::string_view password, std::string_view salt, unsigned iterations, std::size_t length) {
    // Nothing is copied, and zero bytes inside the text count because the length comes from the
    // view.
    const auto view = [](std::string_view text) {
        return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    return pbkdf2HmacSha256(view(password), view(salt), iterations, length);
}

}  // namespace velora::crypto

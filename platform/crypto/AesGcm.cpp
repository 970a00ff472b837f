/*
 * Seals and opens data with AES-256-GCM through OpenSSL's EVP interface. Every call makes its own
 * context, so calls share no cipher state. The nonce travels in front of the ciphertext, so
 * opening needs just the key and the sealed bytes. Arguments of a wrong length throw
 * std::invalid_argument, failures of the library throw CryptoError, and sealed data that is too
 * short or does not authenticate gives no value.
 */
#include "platform/crypto/AesGcm.h"

#include <climits>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/OpenSSLLibrary.h"
#include "platform/crypto/Random.h"

namespace velora::crypto {

namespace {

// Lets unique_ptr free the context on every way out, exceptions included.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

CipherContext newContext() {
    initialiseOpenSSL();
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw CryptoError("cipher context allocation failed");
    return ctx;
}

void checkKey(ByteView key) {
    // OpenSSL gets a bare pointer and reads 32 bytes from it, so a shorter key would be read past
    // its end.
    if (key.size() != aesGcmKeyLength) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
}

void checkLength(std::size_t size) {
    // EVP update calls take an int length.
    if (size > static_cast<std::size_t>(INT_MAX) - aesGcmNonceLength - aesGcmTagLength) {
        throw std::invalid_argument("AES-256-GCM input too long");
    }
}

}  // namespace

Bytes aesGcmSeal(ByteView key, ByteView plaintext) {
    return aesGcmSeal(key, plaintext, randomBytes(aesGcmNonceLength));
}

Bytes aesGcmSeal(ByteView key, ByteView plaintext, ByteView nonce) {
    checkKey(key);
    checkLength(plaintext.size());
    if (nonce.size() != aesGcmNonceLength) throw std::invalid_argument("AES-256-GCM needs a 12-byte nonce");
    Bytes sealed(nonce.begin(), nonce.end());
    sealed.resize(aesGcmNonceLength + plaintext.size() + aesGcmTagLength);

    auto ctx = newContext();
    int written = 0;
    int finalWritten = 0;
    std::uint8_t* const out = sealed.data() + aesGcmNonceLength;
    // The nonce is read from the start of the output, and 12 bytes is OpenSSL's default GCM nonce
    // length. The tag exists only after the final call. For 5 bytes of text the result has 12 + 5
    // + 16 = 33 bytes, with the tag at offset 17.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + written, &finalWritten) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesGcmTagLength),
                            out + plaintext.size()) != 1) {
        throw CryptoError("AES-256-GCM encryption failed");
    }
    return sealed;
}

std::optional<Bytes> aesGcmOpen(ByteView key, ByteView sealed) {
    checkKey(key);
    // Checked before the subtractions below, which would wrap. Exactly 28 bytes is valid: a sealed
    // empty text.
    if (sealed.size() < aesGcmNonceLength + aesGcmTagLength) return std::nullopt;
    checkLength(sealed.size() - aesGcmNonceLength - aesGcmTagLength);
    const ByteView nonce = sealed.first(aesGcmNonceLength);
    const ByteView ciphertext = sealed.subspan(aesGcmNonceLength, sealed.size() - aesGcmNonceLength - aesGcmTagLength);
    Bytes tag(sealed.end() - aesGcmTagLength, sealed.end());  // the control call takes a mutable pointer

    Bytes plaintext(ciphertext.size());
    auto ctx = newContext();
    int written = 0;
    int finalWritten = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(aesGcmTagLength), tag.data()) != 1) {
        throw CryptoError("AES-256-GCM decryption set-up failed");
    }
    // The final call compares the tag, which must have been set before it. Until it succeeds the
    // decrypted bytes are unauthenticated, so on failure they are dropped.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &finalWritten) != 1) return std::nullopt;
    return plaintext;
}

}  // namespace velora::crypto

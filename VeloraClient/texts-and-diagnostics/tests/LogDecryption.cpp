/*
 * Turns one stored log line back into its row. openLogLine checks the framing, decodes the Base64,
 * splits the bytes by position and decrypts them with the key from logKey. A line that fails a
 * step gives nullopt, not a partial row.
 */
#include "VeloraClient/texts-and-diagnostics/tests/LogDecryption.h"

#include <openssl/evp.h>

#include <memory>

#include "build/BuildSettings.h"
#include "platform/crypto/OpenSSLLibrary.h"

namespace velora::testing {

const Bytes& logKey() {
    // A local static, so the 210000 rounds run once per process and concurrent first callers wait
    // for the same result.
    static const Bytes key = [] {
        crypto::initialiseOpenSSL();  // without the exit-time clean-up, as every user of OpenSSL here
        Bytes out(32);
        const auto password = BuildSettings::diagnosticLogPassword;
        const auto salt = BuildSettings::keyDerivationSalt;
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 210000,
                          EVP_sha256(), static_cast<int>(out.size()), out.data());
        return out;
    }();
    return key;
}

std::optional<OpenedLine> openLogLine(std::string_view line) {
    // A lone "\n" passes this check with no text at all and is turned away by the 28-byte minimum
    // below.
    if (line.empty() || line.back() != '\n' || (line.size() - 1) % 4 != 0) {
        return std::nullopt;
    }
    const std::string_view text = line.substr(0, line.size() - 1);
    Bytes decoded(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as zero bytes: 40 characters ending in "==" report 30, of
    // which 28 are real.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    decoded.resize(static_cast<std::size_t>(length) - padding);
    // 12 bytes of nonce plus 16 of tag; exactly 28 means an empty row. With fewer, the slices
    // below would overlap or run out of range.
    if (decoded.size() < 28) {
        return std::nullopt;
    }
    const Bytes nonce(decoded.begin(), decoded.begin() + 12);
    const Bytes tag(decoded.end() - 16, decoded.end());
    const Bytes ciphertext(decoded.begin() + 12, decoded.end() - 16);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes plain(ciphertext.size() + 16);
    int written = 0;
    int finalWritten = 0;
    // The tag must be set before the final call, which verifies it. EVP_DecryptUpdate already
    // writes unverified text, so nothing is returned until the final call succeeds.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, logKey().data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), plain.data(), &written, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &finalWritten) != 1) {
        return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(written + finalWritten));
    return OpenedLine{nonce, toString(plain)};
}

}  // namespace velora::testing

/*
 * Sets up OpenSSL once per process, without its exit handler.
 */
#include "platform/crypto/OpenSSLLibrary.h"

#include <openssl/crypto.h>

#include "platform/crypto/CryptoError.h"

namespace velora::crypto {

void initialiseOpenSSL() {
    // A local static is initialised once even when threads race, and keeps a failure for later
    // calls.
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    if (!initialised) throw CryptoError("OpenSSL initialisation failed");
}

}  // namespace velora::crypto

/*
 * Draws random bytes from OpenSSL and builds uniform integers on top of them. Both functions go
 * through randomBytes, so a failing generator reaches callers of either one as a CryptoError.
 */
#include "platform/crypto/Random.h"

#include <climits>
#include <cstring>

#include <openssl/rand.h>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/OpenSSLLibrary.h"

namespace velora::crypto {

Bytes randomBytes(std::size_t count) {
    initialiseOpenSSL();
    Bytes bytes(count);
    // RAND_bytes takes an int length, so a larger count must not be narrowed; a count of zero
    // skips the call.
    if (count > static_cast<std::size_t>(INT_MAX) ||
        (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)) {
        throw CryptoError("random generator failed");
    }
    return bytes;
}

std::int64_t uniformInt(std::int64_t low, std::int64_t high) {
    // Unsigned subtraction gives the distance even where high - low would overflow a signed
    // integer.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // Here span + 1 would wrap to 0 and the remainders below would divide by it.
    if (span == UINT64_MAX) {
        std::uint64_t any = 0;
        Bytes bytes = randomBytes(sizeof any);
        std::memcpy(&any, bytes.data(), sizeof any);
        return static_cast<std::int64_t>(any);
    }
    const std::uint64_t range = span + 1;
    // 2^64 mod range: the draws above UINT64_MAX - excess would favour the low values.
    const std::uint64_t excess = (UINT64_MAX % range + 1) % range;
    for (;;) {
        std::uint64_t draw = 0;
        Bytes bytes = randomBytes(sizeof draw);
        std::memcpy(&draw, bytes.data(), sizeof draw);
        // For a range of 3 the excess is 1, so only UINT64_MAX is drawn again; for 4 it is 0.
        if (draw <= UINT64_MAX - excess)
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + draw % range);
    }
}

}  // namespace velora::crypto

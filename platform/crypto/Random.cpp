#include "platform/crypto/Random.h"

#include <climits>

#include <openssl/rand.h>

#include "platform/crypto/CryptoError.h"

namespace velora::crypto {

Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    if (count > static_cast<std::size_t>(INT_MAX) ||
        (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)) {
        throw CryptoError("random generator failed");
    }
    return bytes;
}

}  // namespace velora::crypto

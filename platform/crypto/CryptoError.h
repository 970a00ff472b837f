#pragma once

#include <stdexcept>

namespace velora::crypto {

// A failure inside the cryptographic library itself (allocation, an unusable cipher); never
// caused by the data being processed.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velora::crypto

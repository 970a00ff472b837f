#pragma once

#include <memory>

#include "runtime/Bytes.h"

namespace velora::crypto {

// Incremental SHA-256, for data that arrives in pieces (files hashed in chunks).
class Sha256 {
public:
    static constexpr std::size_t digestLength = 32;

    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(ByteView data);
    // Ends the computation; the object cannot be updated afterwards.
    Bytes finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

Bytes sha256(ByteView data);

}  // namespace velora::crypto

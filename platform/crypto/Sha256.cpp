/*
 * Computes SHA-256 through OpenSSL's EVP digest interface, in pieces or in one call. The
 * constructor starts the digest, update feeds it and finish closes it; sha256 runs that same
 * sequence over one buffer. A failing OpenSSL call becomes a CryptoError.
 */
#include "platform/crypto/Sha256.h"

#include <openssl/evp.h>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/OpenSSLLibrary.h"

namespace velora::crypto {

namespace {

// Runs as the initialiser of Context::md, which puts the OpenSSL set-up ahead of the first EVP
// call.
EVP_MD_CTX* newDigestContext() {
    initialiseOpenSSL();
    return EVP_MD_CTX_new();
}

}  // namespace

struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md{newDigestContext()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    // A context that could not be allocated is caught here, before it reaches EVP_DigestInit_ex.
    if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) {
        throw CryptoError("SHA-256 initialisation failed");
    }
}

// Defaulted here because unique_ptr needs the complete Context to destroy it. A moved-from object
// has no context and may only be assigned to or destroyed.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(context_->md.get(), data.data(), data.size()) != 1) {
        throw CryptoError("SHA-256 update failed");
    }
}

Bytes Sha256::finish() {
    Bytes digest(digestLength);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1 || length != digestLength) {
        throw CryptoError("SHA-256 finalisation failed");
    }
    return digest;
}

Bytes sha256(ByteView data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

}  // namespace velora::crypto

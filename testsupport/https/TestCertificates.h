#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "testsupport/TempRoot.h"

namespace velora::testing {

// A certificate authority and a server certificate for 127.0.0.1 and every name under velora.test
// ("login1.velora.test") signed by it, made fresh for each
// server so that no key material lives in the repository. The authority's certificate is written
// to a PEM file that a client can be told to trust.
class TestCertificates {
public:
    // The certificates every loopback server of this process uses.
    static std::shared_ptr<const TestCertificates> shared();

    // A fresh authority and server certificate, trusted by nobody else.
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& authorityFile() const { return authorityFile_; }
    X509* serverCertificate() const { return serverCertificate_.get(); }
    EVP_PKEY* serverKey() const { return serverKey_.get(); }

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const;
    };
    struct CertificateDeleter {
        void operator()(X509* certificate) const;
    };

    std::unique_ptr<EVP_PKEY, KeyDeleter> authorityKey_;
    std::unique_ptr<X509, CertificateDeleter> authorityCertificate_;
    std::unique_ptr<EVP_PKEY, KeyDeleter> serverKey_;
    std::unique_ptr<X509, CertificateDeleter> serverCertificate_;
    TempRoot folder_;
    std::string authorityFile_;
};

}  // namespace velora::testing

/*
 * Makes a throwaway certificate authority and a server certificate signed by it, then writes the
 * authority's certificate to a PEM file for clients to trust. The constructor works in a fixed
 * order, authority first, because the server certificate takes its issuer name, key identifier and
 * signature from it. Any failed check throws, so a finished object holds both certificates and the
 * written file.
 */
#include "testsupport/https/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "platform/crypto/OpenSSLLibrary.h"

namespace velora::testing {

namespace {

void requireCertificate(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    requireCertificate(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // Extensions such as "hash" and "keyid" are computed from the certificates set here, so both
    // need their public keys already in place.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    requireCertificate(extension != nullptr, "extension");
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext() stores a copy, so this one is freed whether or not the adding worked, and
    // before the check can throw.
    X509_EXTENSION_free(extension);
    requireCertificate(added == 1, "adding an extension");
}

// issuer == nullptr makes a self-signed certificate.
X509* newCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* certificate = X509_new();
    requireCertificate(certificate != nullptr, "allocation");
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Starts an hour in the past, so a slightly slow clock does not find the certificate not yet
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : certificate;
    // Needs the subject name set above, since a self-signed certificate copies its own.
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    if (issuer == nullptr) {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        // Named origins live under velora.test and reach the server through resolve overrides.
        addExtension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:10.77.9.1,DNS:*.velora.test");
        // Copies the subject key identifier of the issuer, which the authority's branch above has
        // added.
        addExtension(certificate, signer, NID_authority_key_identifier, "keyid");
    }
    // Comes last because the signature covers every field before it. The call returns the
    // signature's size, or 0 on failure.
    requireCertificate(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "signing");
    return certificate;
}

}  // namespace

void TestCertificates::KeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}
void TestCertificates::CertificateDeleter::operator()(X509* certificate) const {
    X509_free(certificate);
}

std::shared_ptr<const TestCertificates> TestCertificates::shared() {
    // Built once, on the first call, even when several threads make it together; if the
    // constructor throws, the next call tries again.
    static const auto certificates = std::make_shared<const TestCertificates>();
    return certificates;
}

TestCertificates::TestCertificates() {
    // The first use of OpenSSL in a test process decides whether it cleans up at exit, which
    // frees state that worker threads still ending then release again.
    crypto::initialiseOpenSSL();
    authorityKey_.reset(newKey());
    authorityCertificate_.reset(
        newCertificate("Velora Test Authority", authorityKey_.get(), nullptr, authorityKey_.get(), 1));
    serverKey_.reset(newKey());
    // Serial 2 differs from the authority's 1, as both certificates carry the same issuer name.
    serverCertificate_.reset(
        newCertificate("127.0.0.1", serverKey_.get(), authorityCertificate_.get(), authorityKey_.get(), 2));

    authorityFile_ = (folder_.path() / "authority.pem").string();
    // The "e" closes the file on exec, so a program started meanwhile does not inherit it.
    FILE* file = std::fopen(authorityFile_.c_str(), "we");
    requireCertificate(file != nullptr, "authority file");
    const bool written = PEM_write_X509(file, authorityCertificate_.get()) == 1;
    // fclose() stands first so that the file is closed even after a failed write, and an error on
    // its final flush counts too.
    requireCertificate(std::fclose(file) == 0 && written, "writing the authority file");
}

TestCertificates::~TestCertificates() = default;

}  // namespace velora::testing

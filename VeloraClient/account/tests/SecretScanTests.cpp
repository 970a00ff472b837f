#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VeloraClient/account/CredentialStore.h"
#include "VeloraClient/account/EnlinkDecoder.h"
#include "VeloraClient/account/InstallationIdentityCrypto.h"
#include "VeloraClient/account/VeloraError.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Random.h"
#include "platform/keychain/testing/FileKeychain.h"
#include "testsupport/TempRoot.h"

// Every error these records raise, as a user or a log would see it, carries none of the secrets
// the failing input held.
namespace velora {
namespace {

const std::string kPassword = "hunter2-Secret";
const std::string kToken = "tok3n-SECRET-value";
const std::string kNodeSecret = "n0deSECRETpw";
const std::string kAddress = "https://sub.test/s?token=" + kToken;

struct Texts {
    std::vector<std::string> seen;

    void capture(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& error) {
            seen.emplace_back(error.what());
            seen.push_back(L10n::errorMessage(error));
            seen.push_back(DiagnosticLog::errorCode(std::current_exception()));
        }
    }
};

TEST(SecretScan, ErrorTextsCarryNoPasswordTokenOrNodeCredential) {
    Texts texts;
    const testing::TempRoot root;
    auto keychain = std::make_shared<testing::FileKeychain>(root.path() / "kc");
    const CredentialStore store("com.tesmora.mac.login.scan", keychain);

    // A saved record broken right after the password, and one whose reply is not Base64.
    keychain->plant(
        store.service(), CredentialStore::account,
        toBytes(R"({"email":"e","password":")" + kPassword + R"(","cachedNodeURIs":["ss://)" + kNodeSecret + "@h:1"));
    texts.capture([&] { store.load(); });
    keychain->plant(store.service(), CredentialStore::account,
                    toBytes(R"({"email":"e","password":")" + kPassword + R"(","loginResponse":")" + kToken + "\"}"));
    texts.capture([&] { store.load(); });
    keychain->setLocked(true);
    texts.capture([&] { store.saveAuthenticated("e", kPassword, toBytes(R"({"token":")" + kToken + "\"}")); });

    // Sealed links whose address is refused, and one under another key.
    const Bytes key = crypto::randomBytes(32);
    const EnlinkDecoder decoder(crypto::base64Encode(key));
    for (const std::string& address : {"http://u:" + kPassword + "@sub.test/" + kToken, kAddress + "#frag"}) {
        texts.capture(
            [&] { decoder.decrypt("v1." + crypto::base64Encode(crypto::aesGcmSeal(key, toBytes(address)))); });
    }
    texts.capture([&] {
        EnlinkDecoder(crypto::base64Encode(crypto::randomBytes(32)))
            .decrypt("v1." + crypto::base64Encode(crypto::aesGcmSeal(key, toBytes(kAddress))));
    });

    // An identity item whose plaintext is a secret rather than an identifier.
    texts.capture([&] {
        InstallationIdentityCrypto::decrypt(
            crypto::base64Encode(crypto::aesGcmSeal(key, toBytes(kPassword + kToken + "0123456789ab"))), key);
    });

    ASSERT_GE(texts.seen.size(), 7u * 3);
    for (const auto& text : texts.seen) {
        for (const auto& secret : {kPassword, kToken, kNodeSecret, std::string("sub.test")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "'" << text << "' shows " << secret;
        }
    }
}

}  // namespace
}  // namespace velora

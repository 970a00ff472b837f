/*
 * Covers the installation identity in two layers. The first tests seal an identifier's text,
 * damage it in many ways and expect one and the same error. The store tests run the lookup against
 * scripted callbacks: read the item, or make and insert a new one, read again if another writer
 * was first, then cache the result and report its short code. Failures are either "damaged", for
 * text that will not open, or "unavailable", when the keychain yields nothing usable.
 */
#include <gtest/gtest.h>

#include "VeloraClient/account/InstallationIdentityCrypto.h"
#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/account/VeloraError.h"
#include "build/BuildSettings.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/KeyDerivation.h"
#include "platform/crypto/Random.h"

namespace velora {
namespace {

namespace Crypto = InstallationIdentityCrypto;

// Every test seals with a throw-away key.
const Bytes& testKey() {
    // The key is drawn once per process, so text sealed in one place opens in another, including
    // inside the store built by FakeItem.
    static const Bytes key = crypto::randomBytes(32);
    return key;
}

std::optional<VeloraError::Case> errorOf(const std::function<void()>& body) {
    try {
        body();
        return std::nullopt;
    } catch (const VeloraError& error) {
        return error.value();
    }
}

crypto::Uuid uuidEnding(std::string_view lastDigits) {
    // The fixed part has 31 characters, so exactly five hexadecimal digits must be passed to reach
    // the 36 of a UUID.
    return *crypto::Uuid::fromText("0f1e2d3c-4b5a-4697-8876-5544332" + std::string(lastDigits));
}

TEST(InstallationIdentityCrypto, SealsTheLowerCaseTextIn88Characters) {
    const auto uuid = uuidEnding("23F9A");
    // The code is the last four digits in lower case: "23F9A" gives "3f9a".
    EXPECT_EQ(Crypto::deviceCode(uuid), "3f9a");
    const std::string first = Crypto::encrypt(uuid, std::nullopt, testKey());
    const std::string second = Crypto::encrypt(uuid, std::nullopt, testKey());
    // Without a given nonce each sealing draws a new one, so two sealed texts of one identifier
    // cannot be compared for equality.
    EXPECT_NE(first, second);
    for (const auto& sealed : {first, second}) {
        // 36 characters of text plus 28 bytes of nonce and tag make 64 bytes, which Base64 turns
        // into 88 characters ending in "==".
        EXPECT_EQ(sealed.size(), 88u);
        EXPECT_TRUE(sealed.ends_with("=="));
        EXPECT_EQ(Crypto::decrypt(sealed, testKey()), uuid);
        const auto opened = crypto::aesGcmOpen(testKey(), *crypto::base64DecodeStrict(sealed));
        EXPECT_EQ(toString(*opened), "0f1e2d3c-4b5a-4697-8876-554433223f9a");
    }
    const Bytes nonce(12, 7);
    EXPECT_EQ(Crypto::encrypt(uuid, nonce, testKey()), Crypto::encrypt(uuid, nonce, testKey()));
}

TEST(InstallationIdentityCrypto, EveryDamageIsRefusedAsDamaged) {
    const auto uuid = crypto::Uuid::random();
    const std::string sealed = Crypto::encrypt(uuid, std::nullopt, testKey());
    // Seals any text under the right key, so the rows that use it pass the tag check and must be
    // refused for their contents.
    const auto sealText = [](std::string_view plaintext) {
        return crypto::base64Encode(crypto::aesGcmSeal(testKey(), toBytes(plaintext)));
    };
    std::string tampered = sealed;
    // Choosing between two letters guarantees a real change. Character 20 falls in byte 15, past
    // the 12-byte nonce, so it is the ciphertext that changes.
    tampered[20] = tampered[20] == 'A' ? 'B' : 'A';

    struct Case {
        std::string name;
        std::string text;
    };
    // The wrong plaintexts are all 36 bytes long, so their sealed form has the right 88 characters
    // and is not turned away for its length. For the same reason the "no == ending" row swaps two
    // characters instead of cutting them.
    const Case cases[] = {
        {"87 characters", sealed.substr(1)},
        {"89 characters", sealed + "="},
        {"no == ending", sealed.substr(0, 86) + "AA"},
        {"outside the alphabet", "*" + sealed.substr(1)},
        {"tag fails", tampered},
        {"other key", Crypto::encrypt(uuid, std::nullopt, crypto::randomBytes(32))},
        {"not a uuid", sealText("not-a-uuid-but-thirty-six-characters")},
        {"uuid without hyphens, padded", sealText("0f1e2d3c4b5a46978876554433223f9a    ")},
        {"not utf-8", sealText(std::string(35, 'a') + "\xFF")},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.name != "not a uuid" || c.text.size() == 88u);
        EXPECT_EQ(errorOf([&] { Crypto::decrypt(c.text, testKey()); }), VeloraError::deviceIdentityDamaged) << c.name;
    }
    // The text before "==" carries four spare bits; any of them set makes a text that is not canonical.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto value = alphabet.find(sealed[85]);
    std::string spare = sealed;
    // Index 85 is the last character before "==". Flipping its lowest bit touches a spare bit
    // only.
    spare[85] = alphabet[value ^ 1];
    // Both spellings decode to the same bytes, so the tag would match for either; decrypt has to
    // compare the text itself to refuse the second.
    EXPECT_EQ(*crypto::base64DecodeStrict(spare), *crypto::base64DecodeStrict(sealed));
    EXPECT_EQ(errorOf([&] { Crypto::decrypt(spare, testKey()); }), VeloraError::deviceIdentityDamaged);
}

TEST(InstallationIdentityCrypto, UpperCasePlaintextOpensToTheSameIdentifier) {
    const auto uuid = uuidEnding("23F9A");
    std::string upper = Crypto::lowerText(uuid);
    // The cast to unsigned char is required, because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string sealed = crypto::base64Encode(crypto::aesGcmSeal(testKey(), toBytes(upper)));
    EXPECT_EQ(Crypto::decrypt(sealed, testKey()), uuid);
}

TEST(InstallationIdentityCrypto, KeyComesFromTheSaltSettingAndA210000RoundDerivation) {
    EXPECT_EQ(BuildSettings::keyDerivationSalt, "net.quorvel.eventtrail-xy.r7k");
    EXPECT_EQ(BuildSettings::keyDerivationSalt.size(), 29u);
    EXPECT_EQ(BuildSettings::installationIdentityPassword.size(), 6u);
    EXPECT_NE(BuildSettings::installationIdentityPassword, BuildSettings::diagnosticLogPassword);
    // The round count, salt and key length all shape the key. Changing one would make identities
    // that are already stored fail to open and be reported as damaged.
    const Bytes expected =
        crypto::pbkdf2HmacSha256(std::string_view("t3st!x"), BuildSettings::keyDerivationSalt, 210'000, 32);
    EXPECT_EQ(Crypto::deriveKey("t3st!x", BuildSettings::keyDerivationSalt), expected);
}

// A keychain double for the lookup: scripted reads, recorded inserts.
struct FakeItem {
    // Reads are answered in order, and once the script runs out the item counts as absent. An
    // insert returns true when stored and false when another writer was first; either callback may
    // throw to stand for a refusing keychain.
    std::vector<std::function<std::optional<std::string>()>> reads;
    std::size_t readCount = 0;
    std::vector<std::string> inserted;
    std::function<bool(const std::string&)> onInsert = [](const std::string&) { return true; };
    std::vector<std::string> reportedCodes;

    InstallationIdentityStore store() {
        // The callbacks point back at this object, so it must outlive the store and must not be
        // moved or copied while the store is in use.
        return InstallationIdentityStore(
            [this] {
                // The count rises before the answer is chosen, so reads that throw or go past the
                // script are counted as well.
                const std::size_t index = readCount++;
                if (index < reads.size()) return reads[index]();
                return std::optional<std::string>();
            },
            [this](const std::string& sealed) {
                inserted.push_back(sealed);
                return onInsert(sealed);
            },
            [this](std::string_view code) { reportedCodes.emplace_back(code); }, testKey());
    }
};

TEST(InstallationIdentityStore, FirstLookupMakesSealsInsertsAndCachesOnce) {
    FakeItem item;
    auto store = item.store();
    const std::string sealed = store.encryptedValue();
    // The returned text must be the very one inserted. Sealing again would use a new nonce and
    // give a text that differs from the stored item.
    ASSERT_EQ(item.inserted, std::vector<std::string>{sealed});
    const auto uuid = Crypto::decrypt(sealed, testKey());
    // The upper half of byte 6 holds the UUID version.
    EXPECT_EQ(uuid.bytes()[6] >> 4, 4);  // a random (version 4) identifier
    EXPECT_EQ(store.deviceCode(), Crypto::deviceCode(uuid));
    // The code is reported once, even though two lookups have been made by now.
    EXPECT_EQ(item.reportedCodes, std::vector<std::string>{Crypto::deviceCode(uuid)});
    EXPECT_EQ(store.encryptedValue(), sealed);
    EXPECT_EQ(item.readCount, 1u);  // later lookups do not touch the keychain
    EXPECT_EQ(item.inserted.size(), 1u);
}

TEST(InstallationIdentityStore, StoredIdentifierIsUsedAndADamagedOneIsLeftAlone) {
    const auto uuid = uuidEnding("23F9A");
    const std::string stored = Crypto::encrypt(uuid, std::nullopt, testKey());
    FakeItem item;
    item.reads = {[&] { return std::optional(stored); }};
    auto store = item.store();
    EXPECT_EQ(store.deviceCode(), "3f9a");
    // The stored text is handed back as it is, not sealed afresh.
    EXPECT_EQ(store.encryptedValue(), stored);
    EXPECT_TRUE(item.inserted.empty());

    FakeItem damaged;
    // Two reads are scripted because a failed lookup is not cached: each of the two calls below
    // goes back to the item.
    damaged.reads = {[&] { return std::optional(stored.substr(1)); }, [&] { return std::optional(stored.substr(1)); }};
    auto broken = damaged.store();
    EXPECT_EQ(errorOf([&] { broken.deviceCode(); }), VeloraError::deviceIdentityDamaged);
    EXPECT_EQ(errorOf([&] { broken.encryptedValue(); }), VeloraError::deviceIdentityDamaged);
    // A damaged item must not lead to an insert, or the installation would silently change its
    // identity.
    EXPECT_TRUE(damaged.inserted.empty());
    EXPECT_TRUE(damaged.reportedCodes.empty());
}

TEST(InstallationIdentityStore, LosingTheRaceAdoptsTheOtherIdentifier) {
    const auto other = uuidEnding("0beef");
    const std::string winner = Crypto::encrypt(other, std::nullopt, testKey());
    FakeItem item;
    // The first read finds nothing, the insert is refused, and the second read returns the text of
    // the process that won.
    item.reads = {[] { return std::optional<std::string>(); }, [&] { return std::optional(winner); }};
    item.onInsert = [](const std::string&) { return false; };
    auto store = item.store();
    EXPECT_EQ(store.encryptedValue(), winner);
    EXPECT_EQ(store.deviceCode(), "beef");
    EXPECT_EQ(item.inserted.size(), 1u);
    // The identifier made here is thrown away, and only the winner's code is reported.
    EXPECT_NE(item.inserted.front(), winner);
    EXPECT_EQ(item.reportedCodes, std::vector<std::string>{"beef"});

    // Here the insert says an item exists, yet the second read finds none. The lookup gives up
    // after those two reads instead of trying again.
    FakeItem vanished;
    vanished.onInsert = [](const std::string&) { return false; };
    auto lost = vanished.store();
    EXPECT_EQ(errorOf([&] { lost.encryptedValue(); }), VeloraError::deviceIdentityUnavailable);
    EXPECT_EQ(vanished.readCount, 2u);
}

TEST(InstallationIdentityStore, LockedKeychainCachesNothingUntilItOpens) {
    bool locked = true;
    const std::string stored = Crypto::encrypt(uuidEnding("23F9A"), std::nullopt, testKey());
    FakeItem item;
    // The flag is captured by reference, so clearing it below changes what the second scripted
    // read does.
    const auto read = [&]() -> std::optional<std::string> {
        if (locked) throw VeloraError(VeloraError::deviceIdentityUnavailable);
        return stored;
    };
    item.reads = {read, read};
    auto store = item.store();
    EXPECT_EQ(errorOf([&] { store.deviceCode(); }), VeloraError::deviceIdentityUnavailable);
    EXPECT_TRUE(item.reportedCodes.empty());
    locked = false;
    EXPECT_EQ(store.deviceCode(), "3f9a");
    // One read failed and one succeeded, which shows that the failure was not remembered.
    EXPECT_EQ(item.readCount, 2u);

    FakeItem refusing;
    // A throw differs from returning false: the error goes straight to the caller, and the
    // identifier that could not be stored must not have its code reported.
    refusing.onInsert = [](const std::string&) -> bool { throw VeloraError(VeloraError::deviceIdentityUnavailable); };
    auto refused = refusing.store();
    EXPECT_EQ(errorOf([&] { refused.encryptedValue(); }), VeloraError::deviceIdentityUnavailable);
    EXPECT_TRUE(refusing.reportedCodes.empty());
}

}  // namespace
}  // namespace velora

// Figures of the account records: parsing a subscription of 10,000 node lines (plain and Base64,
// the protocols mixed) with its time and peak heap, opening a sealed subscription link, and the
// installation identity's lookup with its one key derivation counted separately.
#include <benchmark/benchmark.h>

#include <string>

#include "VeloraClient/account/EnlinkDecoder.h"
#include "VeloraClient/account/InstallationIdentityCrypto.h"
#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/account/SubscriptionParser.h"
#include "bench/support/AllocationCounter.h"
#include "build/BuildSettings.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Random.h"
#include "platform/keychain/testing/FileKeychain.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

constexpr int kLines = 10'000;

// Share links of the five protocols in turn, the way a provider's subscription lists them.
std::string subscription() {
    const std::string vmessPayload = crypto::base64Encode(toBytes(
        R"({"v":"2","ps":"香港 VM","add":"hk.node.test","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
        R"("aid":"0","net":"ws","path":"/ray","tls":"tls"})"));
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 5) {
            case 0:
                text += "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@ss" + n + ".node.test:8388#%E9%A6%99%E6%B8%AF%20" + n;
                break;
            case 1:
                text += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl" + n +
                        ".node.test:443?encryption=none&security=reality&sni=www.example.com&fp=chrome&type=tcp#VL" + n;
                break;
            case 2:
                text += "vmess://" + vmessPayload;
                break;
            case 3:
                text += "hysteria2://password@hy" + n + ".node.test:443?sni=hy.node.test&insecure=0#Hy " + n;
                break;
            default:
                text += "anytls://password@at" + n + ".node.test:443?sni=at.node.test#AT" + n;
                break;
        }
        text += "\r\n";
    }
    return text;
}

void parse(benchmark::State& state, const std::string& document) {
    std::size_t peak = 0;
    for (auto _ : state) {
        bench::resetPeak();
        const std::size_t before = bench::liveBytes();
        auto nodes = SubscriptionParser::parse(document);
        peak = bench::peakBytes() - before;
        if (nodes.size() != kLines) state.SkipWithError("not every line became a node");
        benchmark::DoNotOptimize(nodes);
    }
    state.counters["nodes"] = kLines;
    state.counters["document_KiB"] = static_cast<double>(document.size()) / 1024.0;
    state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_ParsePlainSubscription(benchmark::State& state) {
    parse(state, subscription());
}
BENCHMARK(BM_ParsePlainSubscription)->Unit(benchmark::kMillisecond);

void BM_ParseBase64Subscription(benchmark::State& state) {
    const std::string plain = subscription();
    std::string wrapped = crypto::base64Encode(toBytes(plain));
    for (std::size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
    parse(state, wrapped);
}
BENCHMARK(BM_ParseBase64Subscription)->Unit(benchmark::kMillisecond);

// One sealed link opened: Base64, the key decoded again, AES-256-GCM and the address checks.
void BM_OpenSealedLink(benchmark::State& state) {
    const Bytes key = crypto::randomBytes(32);
    const std::string sealed =
        "v1." + crypto::base64Encode(crypto::aesGcmSeal(
                    key, toBytes("https://sub.node.test/api/v1/client/subscribe?token=0123456789abcdef0123456789")));
    const EnlinkDecoder decoder(crypto::base64Encode(key));
    for (auto _ : state) benchmark::DoNotOptimize(decoder.decrypt(sealed));
}
BENCHMARK(BM_OpenSealedLink)->Unit(benchmark::kMicrosecond);

// The key derivation of the identity (210,000 rounds of PBKDF2-HMAC-SHA256): once per process.
void BM_IdentityKeyDerivation(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(InstallationIdentityCrypto::deriveKey("x1y2z!", BuildSettings::keyDerivationSalt));
    }
}
BENCHMARK(BM_IdentityKeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(5);

// A first lookup in a process with the key already derived: read the stored item, open it.
void BM_IdentityFirstLookup(benchmark::State& state) {
    const testing::TempRoot root;
    const Bytes key = crypto::randomBytes(32);
    auto keychain = std::make_shared<testing::FileKeychain>(root.path() / "keychain");
    InstallationIdentityStore::onKeychain(keychain, nullptr, key).encryptedValue();  // the item exists
    for (auto _ : state) {
        auto store = InstallationIdentityStore::onKeychain(keychain, nullptr, key);
        benchmark::DoNotOptimize(store.deviceCode());
    }
}
BENCHMARK(BM_IdentityFirstLookup)->Unit(benchmark::kMicrosecond);

// Every later lookup in the process answers from the cache.
void BM_IdentityCachedLookup(benchmark::State& state) {
    const testing::TempRoot root;
    auto store = InstallationIdentityStore::onKeychain(
        std::make_shared<testing::FileKeychain>(root.path() / "keychain"), nullptr, crypto::randomBytes(32));
    store.encryptedValue();
    for (auto _ : state) benchmark::DoNotOptimize(store.encryptedValue());
}
BENCHMARK(BM_IdentityCachedLookup)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();

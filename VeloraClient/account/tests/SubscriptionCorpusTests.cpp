/*
 * Feeds the bytes of each file in the VELORA_SUBSCRIPTION_CORPUS directory to the fuzz entry point
 * as an ordinary test and expects it to return 0.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// The fuzz target's seed corpus, replayed in every pass (the sanitizer pass included).
namespace velora {
namespace {

TEST(SubscriptionCorpus, EverySeedHoldsTheParsersProperties) {
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VELORA_SUBSCRIPTION_CORPUS)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
            << entry.path();
        ++seeds;
    }
    // With an empty directory the loop runs zero times, so without this count the test would pass
    // on nothing.
    EXPECT_GE(seeds, 6u);
}

}  // namespace
}  // namespace velora

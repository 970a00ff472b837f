// Replays the fuzz target's seed corpus in every test pass, so the sanitizer build checks it too.
// Files named "valid-*" must read, "invalid-*" must be refused; any other file (inputs the fuzzer
// found) must only end in a tree or the reader's error.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/Json5Reader.h"
#include "platform/json/JsonError.h"

namespace velora {
namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Json5Corpus, EverySeedEndsAsItsNameSays) {
    std::size_t valid = 0;
    std::size_t invalid = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VELORA_JSON5_CORPUS)) {
        const std::string name = entry.path().filename().string();
        const std::string text = contents(entry.path());
        bool read = false;
        try {
            Json5Reader::read(text);
            read = true;
        } catch (const JsonError&) {
        }
        if (name.starts_with("valid-")) {
            EXPECT_TRUE(read) << name;
            ++valid;
        } else if (name.starts_with("invalid-")) {
            EXPECT_FALSE(read) << name;
            ++invalid;
        }
    }
    EXPECT_GE(valid, 10u);
    EXPECT_GE(invalid, 10u);
}

}  // namespace
}  // namespace velora

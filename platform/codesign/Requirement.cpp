/*
 * Converts a requirement between its text form and the raw hash it holds, and compares that hash
 * with another; parse and text share prefix and suffix, so a 32-byte hash survives the round trip.
 */
#include "platform/codesign/Requirement.h"

#include <algorithm>
#include "platform/crypto/Sha256.h"

#include "platform/crypto/Hex.h"

namespace velora::codesign {

namespace {

constexpr std::string_view prefix = "cdhash H\"";
constexpr std::string_view suffix = "\"";

}  // namespace

std::optional<Requirement> Requirement::parse(std::string_view text) {
    // The exact length, 9 + 64 + 1 = 74 characters, is checked first, so the substr below takes
    // just the digits.
    if (text.size() != prefix.size() + crypto::Sha256::digestLength * 2 + suffix.size() || !text.starts_with(prefix) ||
        !text.ends_with(suffix)) {
        return std::nullopt;
    }
    auto hash = crypto::hexDecode(text.substr(prefix.size(), crypto::Sha256::digestLength * 2));
    if (!hash) return std::nullopt;
    return Requirement(std::move(*hash));
}

std::string Requirement::text() const {
    return std::string(prefix) + crypto::hexEncodeLower(hash_) + std::string(suffix);
}

bool Requirement::isSatisfiedBy(ByteView codeDirectoryHash) const {
    // The four-iterator std::equal compares lengths too, so a shorter or longer hash gives false.
    return std::equal(hash_.begin(), hash_.end(), codeDirectoryHash.begin(), codeDirectoryHash.end());
}

}  // namespace velora::codesign

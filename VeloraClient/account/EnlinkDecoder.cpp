/*
 * Opens a sealed link in stages, and the stage that fails picks the error. Size, prefix, key and
 * Base64 problems are `invalidFormat`, a box that does not open is `authentication`, and a
 * plaintext that is not an acceptable address is `invalidURL`. A malformed key therefore looks the
 * same to the caller as a malformed link.
 */
#include "VeloraClient/account/EnlinkDecoder.h"

#include "VeloraClient/account/EnlinkProductionKey.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/url/Url.h"

namespace velora {
namespace {

constexpr std::string_view kPrefix = "v1.";
// The 1 demands at least one encrypted byte, so a box sealing an empty text is already a format
// error.
constexpr std::size_t kMinimumBoxBytes = crypto::aesGcmNonceLength + 1 + crypto::aesGcmTagLength;

bool isHttpsScheme(const std::string& scheme) {
    if (scheme.size() != 5) return false;
    std::string lower = scheme;
    // Folds ASCII letters only, independent of the locale, so "HTTPS" passes.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "https";
}

}  // namespace

const char* EnlinkDecoder::Failure::what() const noexcept {
    switch (value_) {
        case invalidFormat:
            return "sealed link: invalid format";
        case authentication:
            return "sealed link: authentication failed";
        case invalidURL:
            break;
    }
    // Outside the switch, so that every path returns a text.
    return "sealed link: invalid URL";
}

EnlinkDecoder EnlinkDecoder::production() {
    return EnlinkDecoder(EnlinkProductionKey::base64());
}

std::string EnlinkDecoder::decrypt(std::string_view sealed) const {
    // The limit includes the prefix and is checked before any decoding work.
    if (sealed.size() > maximumBytes) throw Failure(Failure::invalidFormat);
    if (!sealed.starts_with(kPrefix)) throw Failure(Failure::invalidFormat);
    const auto key = crypto::base64DecodeStrict(keyBase64_);
    if (!key || key->size() != crypto::aesGcmKeyLength) throw Failure(Failure::invalidFormat);
    const auto box = crypto::base64DecodeStrict(sealed.substr(kPrefix.size()));
    if (!box) throw Failure(Failure::invalidFormat);
    if (box->size() < kMinimumBoxBytes) throw Failure(Failure::invalidFormat);

    const auto plaintext = crypto::aesGcmOpen(*key, *box);
    if (!plaintext) throw Failure(Failure::authentication);

    std::string address = toString(*plaintext);
    if (!unicode::isValidUtf8(address)) throw Failure(Failure::invalidURL);
    // Surrounding white space is refused, not trimmed, so the text returned is exactly the text
    // that was checked.
    if (unicode::trimWhiteSpace(address) != address) throw Failure(Failure::invalidURL);
    const auto parts = url::parse(address);
    if (!parts) throw Failure(Failure::invalidURL);
    if (!parts->scheme || !isHttpsScheme(*parts->scheme)) throw Failure(Failure::invalidURL);
    if (!parts->host || parts->host->empty()) throw Failure(Failure::invalidURL);
    if (parts->user || parts->password || parts->fragment) throw Failure(Failure::invalidURL);
    return address;
}

}  // namespace velora

/*
 * Converts between a trailer's fields and its 52 bytes on disk. Encoding builds the code directory
 * first and appends the locator. Decoding takes the same offsets apart again, and accepts the
 * result only if both magics, the recorded directory length and the content length agree with the
 * file.
 */
#include "platform/codesign/CodeDirectoryTrailer.h"

#include <algorithm>
#include <array>
#include "platform/crypto/Sha256.h"

namespace velora::codesign {

namespace {

constexpr std::array<std::uint8_t, 4> directoryMagic{'V', 'L', 'C', 'D'};
constexpr std::array<std::uint8_t, 4> locatorMagic{'V', 'L', 'S', 'G'};

// Writes the most significant byte first: 44 in 4 bytes becomes 00 00 00 2C.
void putBigEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::uint64_t readBigEndian(ByteView in) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : in) value = (value << 8) | byte;
    return value;
}

}  // namespace

Bytes CodeDirectoryTrailer::directory() const {
    Bytes out(directoryLength);
    std::copy(directoryMagic.begin(), directoryMagic.end(), out.begin());
    // The magic fills bytes 0 to 3, the hash 4 to 35 and the length 36 to 43. The cap keeps a
    // longer hash from running into the length field.
    std::copy_n(contentHash.begin(), std::min(contentHash.size(), crypto::Sha256::digestLength), out.begin() + 4);
    putBigEndian(out.data() + 4 + crypto::Sha256::digestLength, contentLength, 8);
    return out;
}

Bytes CodeDirectoryTrailer::encode() const {
    Bytes out = directory();
    out.resize(length);
    putBigEndian(out.data() + directoryLength, directoryLength, 4);
    std::copy(locatorMagic.begin(), locatorMagic.end(), out.begin() + directoryLength + 4);
    return out;
}

std::optional<CodeDirectoryTrailer> CodeDirectoryTrailer::decode(ByteView tail, std::uint64_t fileSize) {
    // Must come first: the slices below rely on the tail's size, and the later subtraction would
    // wrap for a smaller file.
    if (tail.size() != length || fileSize < length) return std::nullopt;
    const ByteView directoryBytes = tail.first(directoryLength);
    const ByteView locator = tail.subspan(directoryLength);
    if (!std::equal(locatorMagic.begin(), locatorMagic.end(), locator.begin() + 4) ||
        readBigEndian(locator.first(4)) != directoryLength ||
        !std::equal(directoryMagic.begin(), directoryMagic.end(), directoryBytes.begin())) {
        return std::nullopt;
    }
    CodeDirectoryTrailer trailer;
    trailer.contentHash.assign(directoryBytes.begin() + 4, directoryBytes.begin() + 4 + crypto::Sha256::digestLength);
    trailer.contentLength = readBigEndian(directoryBytes.subspan(4 + crypto::Sha256::digestLength, 8));
    // A file of 1052 bytes must record 1000, so bytes added or removed before the trailer make it
    // invalid.
    if (trailer.contentLength != fileSize - length) return std::nullopt;
    return trailer;
}

}  // namespace velora::codesign

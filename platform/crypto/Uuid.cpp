/*
 * Makes random UUIDs and converts between their 16 bytes and the hyphenated text. The reader and
 * the writer agree on the layout, so a text read back gives an equal Uuid.
 */
#include "platform/crypto/Uuid.h"

#include <algorithm>

#include "platform/crypto/Hex.h"
#include "platform/crypto/Random.h"

namespace velora::crypto {

namespace {

constexpr std::size_t textLength = 36;

bool isDashPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

Uuid Uuid::random() {
    const Bytes random = randomBytes(16);
    Storage bytes{};
    std::copy(random.begin(), random.end(), bytes.begin());
    // The low four bits stay random: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Six bits stay random: 0xFF becomes 0xBF, and the first hex digit is one of 8, 9, A or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromText(std::string_view text) {
    if (text.size() != textLength) return std::nullopt;
    Storage bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < textLength; ++i) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hexDigitValue(text[i]);
        if (value < 0) return std::nullopt;
        // Even nibbles fill the high half of a byte and odd ones the low: "4B" stores 0x40, then
        // 0x4B. 36 characters less four dashes leave 32 nibbles, so the index ends at 15.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return Uuid(bytes);
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(textLength);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // These count bytes, not characters: byte 4 follows eight digits, so its dash lands at
        // character 8, and the others at 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace velora::crypto

/*
 * Converts bytes to Base64 text and back. Encoding sizes the output once and fills it in groups of
 * three bytes to four characters; decoding collects six bits per character and writes three bytes
 * after every fourth. The decoding table is derived from the encoding alphabet at compile time, so
 * the two directions cannot drift apart.
 */
#include "platform/crypto/Base64.h"

#include <array>

namespace velora::crypto {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodingTable() {
    std::array<std::int8_t, 256> table{};
    // 0 is the value of "A", so characters outside the alphabet need a mark of their own.
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto decoding = decodingTable();

}  // namespace

std::string base64Encode(ByteView data) {
    std::string text;
    base64Append(data, text);
    return text;
}

void base64Append(ByteView data, std::string& text) {
    const std::size_t start = text.size();
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The pointer is taken
    // afterwards, because resize may move the text.
    text.resize(start + (data.size() + 2) / 3 * 4);
    char* out = text.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        *out++ = alphabet[(group >> 18) & 0x3F];
        *out++ = alphabet[(group >> 12) & 0x3F];
        *out++ = alphabet[(group >> 6) & 0x3F];
        *out++ = alphabet[group & 0x3F];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        // The absent bytes count as zero bits: a lone "M" gives 19 and 16, then two padding
        // characters: "TQ==".
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
        *out++ = alphabet[(group >> 18) & 0x3F];
        *out++ = alphabet[(group >> 12) & 0x3F];
        *out++ = rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
}

std::optional<Bytes> base64DecodeStrict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A text that is not empty has at least four characters here, so looking at the last but one
    // is in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    // For "TQ==" this is 4 / 4 * 3 - 2 = 1 byte.
    Bytes bytes(text.size() / 4 * 3 - padding);
    std::uint8_t* out = bytes.data();
    const std::size_t significant = text.size() - padding;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < significant; ++i) {
        const std::int8_t value = decoding[static_cast<unsigned char>(text[i])];
        if (value < 0) return std::nullopt;  // also an "=" before the end
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            *out++ = static_cast<std::uint8_t>(group >> 16);
            *out++ = static_cast<std::uint8_t>(group >> 8);
            *out++ = static_cast<std::uint8_t>(group);
            // Clearing the group leaves just the characters of an unfinished last group for the
            // padding cases below.
            group = 0;
        }
    }
    if (padding == 1) {  // three characters carry 18 bits: two bytes
        *out++ = static_cast<std::uint8_t>(group >> 10);
        *out++ = static_cast<std::uint8_t>(group >> 2);
    } else if (padding == 2) {  // two characters carry 12 bits: one byte
        *out++ = static_cast<std::uint8_t>(group >> 4);
    }
    return bytes;
}

}  // namespace velora::crypto

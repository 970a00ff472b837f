#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// Raw bytes as they cross files, sockets and cryptography.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline std::string toString(ByteView bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace velora

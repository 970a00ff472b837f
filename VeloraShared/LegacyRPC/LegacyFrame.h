#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velora::LegacyFrame {

// A frame is a 4-byte big-endian payload length followed by that many bytes of UTF-8 JSON.
inline constexpr std::size_t headerBytes = 4;
inline constexpr std::uint32_t maxPayloadBytes = 50'331'648;

using Header = std::array<std::uint8_t, headerBytes>;

// The header for a payload of `payloadBytes`; throws LegacyRPCError::invalidFrame for an empty
// payload or one above maxPayloadBytes.
Header header(std::size_t payloadBytes);

// The payload length a header announces; throws LegacyRPCError::invalidFrame for 0 or a length
// above maxPayloadBytes, before anything of the payload is read.
std::uint32_t payloadLength(std::span<const std::uint8_t, headerBytes> header);

}  // namespace velora::LegacyFrame

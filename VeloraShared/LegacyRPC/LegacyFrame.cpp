/*
 * Converts between a payload length and its 4-byte header, applying the same limits in both
 * directions.
 */
#include "VeloraShared/LegacyRPC/LegacyFrame.h"

#include "VeloraShared/LegacyRPC/LegacyRPCError.h"

namespace velora::LegacyFrame {

Header header(std::size_t payloadBytes) {
    if (payloadBytes == 0 || payloadBytes > maxPayloadBytes) throw LegacyRPCError(LegacyRPCError::invalidFrame);
    // The check above keeps the value within 32 bits, so nothing is cut off.
    const auto length = static_cast<std::uint32_t>(payloadBytes);
    // Highest byte first: a length of 258 gives 0, 0, 1, 2.
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t payloadLength(std::span<const std::uint8_t, headerBytes> header) {
    // Each byte is widened before the shift, which keeps the arithmetic unsigned.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length == 0 || length > maxPayloadBytes) throw LegacyRPCError(LegacyRPCError::invalidFrame);
    return length;
}

}  // namespace velora::LegacyFrame

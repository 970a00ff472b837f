// Bytes as a bus might send them to one connection, fed to the reader in pieces whose size the
// first byte chooses: every step must end in a line or message handed on from what was read, one
// passed over, a wish for more, or a broken stream, and a message handed on must be as long as
// its header says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "platform/netconfig/BusMessageReader.h"

namespace {

using velora::netconfig::BusMessageReader;

std::uint32_t word(const std::byte* at, bool little) {
    std::uint8_t b[4];
    std::memcpy(b, at, 4);
    return little ? b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24
                  : b[3] | b[2] << 8 | b[1] << 16 | std::uint32_t{b[0]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    BusMessageReader reader;
    // Admits by what the header says, so both ways are taken.
    const auto admit = [](const BusMessageReader::Header& header) { return header.sender.size() % 2 == 0; };
    bool authenticated = false;
    std::size_t at = 0;
    for (int steps = 0; steps < 100000; ++steps) {
        switch (reader.next(admit)) {
            case BusMessageReader::Step::handOn: {
                const auto handed = reader.handedOn();
                if (handed.empty()) std::terminate();
                if (!authenticated) {
                    authenticated = handed.size() >= 3 && std::memcmp(handed.data(), "OK ", 3) == 0;
                    break;
                }
                const bool little = static_cast<char>(handed[0]) == 'l';
                const std::size_t fields = word(handed.data() + 12, little);
                const std::size_t length = (16 + fields + 7) / 8 * 8 + word(handed.data() + 4, little);
                if (handed.size() != length) std::terminate();
                break;
            }
            case BusMessageReader::Step::passedOver:
                break;
            case BusMessageReader::Step::broken:
                return 0;
            case BusMessageReader::Step::needMore: {
                if (at == size) return 0;
                const auto room = reader.room();
                const std::size_t bytes = std::min({piece, room.size(), size - at});
                std::memcpy(room.data(), data + at, bytes);
                reader.filled(bytes);
                at += bytes;
                break;
            }
        }
    }
    std::terminate();  // no step made progress
}

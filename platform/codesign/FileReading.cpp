/*
 * Reads exact byte ranges from an open descriptor and hashes a file's beginning in bounded memory.
 * Both functions rest on one loop that turns partial reads into all or nothing, and pread leaves
 * the descriptor's offset alone.
 */
#include "platform/codesign/FileReading.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/crypto/Sha256.h"

namespace velora::codesign {

namespace {

constexpr std::size_t chunkSize = 1 << 20;

// Fills `out` from `offset`; false on a read error or end of file before it is full.
bool preadFully(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
        // A signal may interrupt the read before any byte arrives, so it is tried again at the
        // same position.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::optional<Bytes> readAt(int fd, std::uint64_t offset, std::size_t count) {
    Bytes bytes(count);
    if (!preadFully(fd, offset, bytes.data(), count)) return std::nullopt;
    return bytes;
}

std::optional<Bytes> hashPrefix(int fd, std::uint64_t length) {
    crypto::Sha256 hash;
    Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, chunkSize)));
    for (std::uint64_t offset = 0; offset < length;) {
        // With 2.5 MiB to hash, the rounds take 1, 1 and 0.5 MiB; a length of 0 reads nothing.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, chunkSize));
        if (!preadFully(fd, offset, chunk.data(), count)) return std::nullopt;
        hash.update(ByteView(chunk).first(count));
        offset += count;
    }
    return hash.finish();
}

}  // namespace velora::codesign

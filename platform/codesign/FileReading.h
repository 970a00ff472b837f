#pragma once

#include <cstdint>
#include <optional>

#include "runtime/Bytes.h"

namespace velora::codesign {

// Exactly `count` bytes at `offset`, or no value on a read error or a short file.
std::optional<Bytes> readAt(int fd, std::uint64_t offset, std::size_t count);

// SHA-256 of the first `length` bytes, read in chunks; no value on a read error or a short file.
std::optional<Bytes> hashPrefix(int fd, std::uint64_t length);

}  // namespace velora::codesign

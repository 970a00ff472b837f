#pragma once

#include <cstdint>

#include "runtime/Bytes.h"

namespace velora::crypto {

// Bytes from the operating system's cryptographically secure generator.
Bytes randomBytes(std::size_t count);

// An integer drawn uniformly from [low, high] (low <= high) from the same generator, without
// modulo bias.
std::int64_t uniformInt(std::int64_t low, std::int64_t high);

}  // namespace velora::crypto

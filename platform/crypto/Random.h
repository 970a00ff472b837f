#pragma once

#include "runtime/Bytes.h"

namespace velora::crypto {

// Bytes from the operating system's cryptographically secure generator.
Bytes randomBytes(std::size_t count);

}  // namespace velora::crypto

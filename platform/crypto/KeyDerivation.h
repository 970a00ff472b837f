#pragma once

#include <string_view>

#include "runtime/Bytes.h"

namespace velora::crypto {

// PBKDF2 with HMAC-SHA-256 (RFC 8018), giving `length` bytes of key.
Bytes pbkdf2HmacSha256(ByteView password, ByteView salt, unsigned iterations, std::size_t length);
Bytes pbkdf2HmacSha256(std::string_view password, std::string_view salt, unsigned iterations, std::size_t length);

}  // namespace velora::crypto

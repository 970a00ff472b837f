#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

// The stored form of one diagnostic event: a compact JSON row, sealed and written as one
// Base64 line.
namespace velora::DiagnosticLogLine {

using Fields = std::map<std::string, std::string, std::less<>>;

// {"event":…,"fields":{…},"time":"YYYY-MM-DDTHH:MM:SSZ"} with members and fields in ascending
// order. Quotation mark, backslash, solidus ("\/") and control characters are escaped; invalid
// UTF-8 becomes U+FFFD, so every row decodes as text again.
std::string row(std::string_view event, const Fields& fields, std::chrono::system_clock::time_point time);

// Base64 of nonce ‖ AES-256-GCM ciphertext ‖ tag under `key`, with a fresh nonce, plus "\n".
std::string seal(ByteView key, std::string_view row);

// The line length a row of `rowBytes` bytes gives.
constexpr std::size_t lineLength(std::size_t rowBytes) {
    return 4 * ((rowBytes + 28 + 2) / 3) + 1;
}

}  // namespace velora::DiagnosticLogLine

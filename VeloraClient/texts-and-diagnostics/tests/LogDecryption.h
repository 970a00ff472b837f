#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

namespace velora::testing {

// An independent reading of one stored log line, straight through OpenSSL, with the key derived
// from the build's password and salt: Base64 of nonce (12) ‖ ciphertext ‖ tag (16), then "\n".
struct OpenedLine {
    Bytes nonce;
    std::string row;
};

// nullopt when the line is not in that form or does not authenticate.
std::optional<OpenedLine> openLogLine(std::string_view line);

// The log key, derived independently of the code under test.
const Bytes& logKey();

}  // namespace velora::testing

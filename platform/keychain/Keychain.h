#pragma once

#include <optional>
#include <string_view>

#include "platform/keychain/KeychainStatus.h"
#include "runtime/Bytes.h"

namespace velora {

// Generic-password items found by service and account alone. Calls are synchronous and short, so
// the main thread may make them: they never ask the user anything (a locked keyring is a status,
// not a prompt), give up on a service that does not answer, and report every outcome as a status
// code.
class Keychain {
public:
    struct CopyResult {
        KeychainStatus::Code status = KeychainStatus::success;
        std::optional<Bytes> data;  // present only with success
    };

    virtual ~Keychain() = default;

    // The first matching item's value.
    virtual CopyResult copy(std::string_view service, std::string_view account) = 0;
    // Replaces the value of the matching item and keeps its label; itemNotFound when there is none.
    virtual KeychainStatus::Code update(std::string_view service, std::string_view account, ByteView data) = 0;
    // Creates the item; duplicateItem, atomically between processes, when one already exists.
    virtual KeychainStatus::Code add(std::string_view service, std::string_view account, std::string_view label,
                                     ByteView data) = 0;
    // Deletes every matching item; itemNotFound when there was none.
    virtual KeychainStatus::Code remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace velora

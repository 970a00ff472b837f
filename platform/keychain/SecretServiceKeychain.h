#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/keychain/Keychain.h"

namespace velora {

// The keychain on the desktop's Secret Service (libsecret), in the default collection. The Secret
// Service cannot add "only when absent", so `add` searches and creates under an exclusive lock on
// `lockFile`, which every process of the user shares.
//
// No call unlocks anything: the service answers an unlock with the desktop's password prompt, and
// the caller (the main thread) would wait for the person. A locked keyring is reported instead.
// A service that does not answer costs a call at most `deadline`; it then reports notAvailable.
class SecretServiceKeychain final : public Keychain {
public:
    static constexpr std::chrono::milliseconds defaultDeadline{3000};

    // The lock file beside the application's other files: "~/Library/Application Support/Tesmora"
    // where the table of locations keeps it.
    static std::filesystem::path defaultLockFile(const std::filesystem::path& systemRoot = "/");

    // The product's keychain, made on first use.
    static std::shared_ptr<Keychain> shared();

    explicit SecretServiceKeychain(std::filesystem::path lockFile,
                                   std::chrono::milliseconds deadline = defaultDeadline);

    CopyResult copy(std::string_view service, std::string_view account) override;
    KeychainStatus::Code update(std::string_view service, std::string_view account, ByteView data) override;
    KeychainStatus::Code add(std::string_view service, std::string_view account, std::string_view label,
                             ByteView data) override;
    KeychainStatus::Code remove(std::string_view service, std::string_view account) override;

private:
    std::filesystem::path lockFile_;
    std::chrono::milliseconds deadline_;
};

}  // namespace velora

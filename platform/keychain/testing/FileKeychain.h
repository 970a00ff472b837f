#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/keychain/Keychain.h"

namespace velora::testing {

// A keychain in a folder, for tests only: one owner-only file per item, so that several processes
// can share it. `add` publishes a complete file with link(2), which fails when the item exists:
// the duplicate check is atomic between processes as the real keychain's is.
class FileKeychain final : public Keychain {
public:
    // Creates the folder (0700) when it is missing.
    explicit FileKeychain(std::filesystem::path folder);

    CopyResult copy(std::string_view service, std::string_view account) override;
    KeychainStatus::Code update(std::string_view service, std::string_view account, ByteView data) override;
    KeychainStatus::Code add(std::string_view service, std::string_view account, std::string_view label,
                             ByteView data) override;
    KeychainStatus::Code remove(std::string_view service, std::string_view account) override;

    // Every call answers interactionNotAllowed while locked.
    void setLocked(bool locked) { locked_ = locked; }
    // Every call answers this status while set.
    void failWith(std::optional<KeychainStatus::Code> status) { failure_ = status.value_or(0); }

    // The item's file and label, for tests that look behind the interface.
    std::filesystem::path itemPath(std::string_view service, std::string_view account) const;
    std::optional<std::string> label(std::string_view service, std::string_view account) const;
    // Writes raw bytes as an item's value, as a damaged or foreign item would hold them.
    void plant(std::string_view service, std::string_view account, ByteView data) const;
    std::size_t itemCount() const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::optional<KeychainStatus::Code> refusal() const;

    std::filesystem::path folder_;
    std::atomic<bool> locked_ = false;
    std::atomic<KeychainStatus::Code> failure_ = 0;
};

}  // namespace velora::testing

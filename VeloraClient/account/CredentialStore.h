#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/account/SavedCredentials.h"
#include "VeloraClient/account/VeloraNode.h"
#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedText.h"
#include "platform/keychain/Keychain.h"

namespace velora {

// The saved account as one keychain item (generic password, the store's service, account
// "velora-account"). Synchronous; main thread only; the keychain alone arbitrates between processes.
class CredentialStore {
public:
    class StoreError : public std::exception, public LocalizedError, public CodedError {
    public:
        enum Case { status };
        explicit StoreError(std::int32_t statusCode) : status_(statusCode) {}
        std::int32_t statusCode() const { return status_; }
        LocalizedText localizedText() const;
        std::optional<std::string> errorDescription() const override;
        const char* what() const noexcept override { return "keychain access failed"; }
        std::string errorDomain() const override { return "VeloraClient.CredentialStore.StoreError"; }
        std::int64_t errorCode() const override { return status; }

    private:
        std::int32_t status_;
    };

    static constexpr std::string_view defaultService = "com.tesmora.mac.login";
    static constexpr std::string_view account = "velora-account";

    // On the product's keychain, the Secret Service.
    explicit CredentialStore(std::string service = std::string(defaultService));
    CredentialStore(std::string service, std::shared_ptr<Keychain> keychain);

    const std::string& service() const { return service_; }

    // None when there is no item; throws StoreError or the record's decoding error.
    std::optional<SavedCredentials> load() const;
    // Replaces the item's value, or adds the item with its label; throws StoreError.
    void save(const SavedCredentials& credentials) const;
    // A fresh record after an accepted login; the old node URIs survive only for the same address
    // and an account that has a plan (or a reply that is no account).
    void saveAuthenticated(std::string_view email, std::string_view password, ByteView response) const;
    // Replaces the node URIs of the saved record when it belongs to `email`; otherwise nothing.
    void saveNodes(const std::vector<VeloraNode>& nodes, std::string_view email) const;
    // Removing an item that is not there succeeds.
    void remove() const;

private:
    std::string service_;
    std::shared_ptr<Keychain> keychain_;
};

}  // namespace velora

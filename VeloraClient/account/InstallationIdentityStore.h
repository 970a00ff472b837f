#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/Keychain.h"
#include "runtime/Bytes.h"

namespace velora {

// The one identifier of this installation: made once, kept sealed in the keychain, never
// replaced, repaired or deleted. The first successful lookup of the process is cached; a failed
// one caches nothing. Main thread only.
class InstallationIdentityStore {
public:
    // The stored sealed text, or none; throws VeloraError.
    using Read = std::function<std::optional<std::string>()>;
    // Adds the item: true when added, false when one already existed; throws VeloraError.
    using Insert = std::function<bool(const std::string& sealed)>;
    // Told the device code of the first successful lookup.
    using Diagnostics = std::function<void(std::string_view code)>;

    static constexpr std::string_view service = "com.tesmora.mac.installation";
    static constexpr std::string_view account = "installation-id.v1";
    static constexpr std::string_view label = "Tesmora Installation Identity";

    // The process-wide store on the Secret Service, telling the shared diagnostic log.
    static InstallationIdentityStore& shared();

    // `key` seals and opens; the build's key when absent.
    InstallationIdentityStore(Read read, Insert insert, Diagnostics diagnostics,
                              std::optional<Bytes> key = std::nullopt);
    // Reading and inserting the keychain item in `keychain`.
    static InstallationIdentityStore onKeychain(std::shared_ptr<Keychain> keychain, Diagnostics diagnostics,
                                                std::optional<Bytes> key = std::nullopt);

    // Both throw the lookup's VeloraError.
    std::string deviceCode();
    std::string encryptedValue();

private:
    struct Identity {
        std::string encrypted;
        std::string code;
    };

    const Identity& installationIdentity();
    const Identity& cache(std::string encrypted, const std::string& code);
    ByteView sealingKey() const;

    Read read_;
    Insert insert_;
    Diagnostics diagnostics_;
    std::optional<Bytes> key_;
    std::optional<Identity> cached_;
};

}  // namespace velora

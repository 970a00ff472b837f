#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeloraClient/account/WebsiteAnnouncement.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedText.h"

namespace velora {

// The account fields of an accepted login reply, read leniently: a field that cannot be read is
// absent (`status` is then 0), and only a reply that is no JSON object fails to decode.
struct VeloraAccount {
    enum class AccountType { owner, subaccount, unknown };

    std::int64_t status = 0;
    std::optional<std::string> name;
    std::optional<std::string> reason;
    std::optional<std::string> expire_in;
    std::optional<std::string> usedTraffic;
    std::optional<std::string> residue;
    std::optional<std::string> money;
    std::optional<std::string> Enlink;
    std::optional<std::int64_t> level;
    std::optional<std::string> token;
    std::optional<WebsiteAnnouncement> ann;

    // The largest reply body the account API is read from.
    static constexpr std::size_t maximumReplyBytes = 8'388'608;

    // Throws the JSON reader's error for data that is not JSON or not an object.
    static VeloraAccount decode(std::string_view json);

    bool hasNoPlan() const { return level && *level <= 0; }
    AccountType accountType() const;
    std::string renewalMenuTitle() const;
    LocalizedText renewalMenuTitleText() const;
    // The shop's renewal page carrying the access token; no value for a subaccount, without a
    // token, or when the shop origin is not HTTPS (the token travels only over TLS).
    std::optional<std::string> renewalURL(std::string_view shopBase) const;
    // The same on the shop of the start-up domain configuration, for the command-line checks.
    std::optional<std::string> renewalURL() const;

    friend bool operator==(const VeloraAccount&, const VeloraAccount&) = default;
};

LocalizedText displayNameText(VeloraAccount::AccountType type);
std::string displayName(VeloraAccount::AccountType type);

}  // namespace velora

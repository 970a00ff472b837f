/*
 * Decodes a login reply into an account record and derives from it the account type, the renewal
 * menu title and the renewal address. Decoding tolerates unreadable fields, so the later methods
 * work on optionals and decide for themselves what an absent one means. The account type rests on
 * the status and the shape of the token, and building a renewal address asks for the type first.
 * Titles and type names exist in two forms: the untranslated text, and a string that L10n renders
 * from it.
 */
#include "VeloraClient/account/VeloraAccount.h"

#include "VeloraClient/account/AccountJson.h"
#include "VeloraClient/configuration-documents/DomainConfiguration.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/json/JsonError.h"
#include "platform/url/PercentCoding.h"
#include "platform/url/Url.h"

namespace velora {
namespace {

constexpr std::string_view kSubaccountPrefix = "employee-v2:";

bool isAsciiAlphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length test turns away "http" before anything is compared. Only ASCII letters are lowered,
// so the result does not depend on the locale: "HTTPS" passes.
bool isHttps(std::string_view url) {
    const auto parts = url::parse(url);
    if (!parts || !parts->scheme || parts->scheme->size() != 5) return false;
    std::string scheme = *parts->scheme;
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return scheme == "https";
}

// A missing key and a value without a text form give the same empty result, so callers cannot tell
// the two apart.
std::optional<std::string> lenientMember(const JsonValue& object, std::string_view key) {
    const JsonValue* value = object.find(key);
    return value ? AccountJson::lenientText(*value) : std::nullopt;
}

}  // namespace

VeloraAccount VeloraAccount::decode(std::string_view json) {
    const JsonValue document = AccountJson::parse(json, maximumReplyBytes);
    const JsonValue& object = document;
    (void)object.object();  // JsonError(typeMismatch) for anything but an object

    VeloraAccount account;
    if (const auto status = lenientMember(object, "status"))
        account.status = AccountJson::decimalInteger(*status).value_or(0);
    account.name = lenientMember(object, "name");
    account.reason = lenientMember(object, "reason");
    account.expire_in = lenientMember(object, "expire_in");
    account.usedTraffic = lenientMember(object, "usedTraffic");
    account.residue = lenientMember(object, "residue");
    account.Enlink = lenientMember(object, "Enlink");
    account.money = lenientMember(object, "money");
    // Second chance for a value that lenientText turned down; a text already found is never
    // replaced.
    if (!account.money) {
        if (const JsonValue* money = object.find("money")) account.money = AccountJson::plainDecimal(*money);
    }
    // "class" counts only when "level" gives no text at all, not when its text fails to parse.
    auto levelText = lenientMember(object, "level");
    if (!levelText) levelText = lenientMember(object, "class");
    if (levelText) account.level = AccountJson::decimalInteger(*levelText);
    // The token is taken from a JSON string only, unlike the lenient fields around it: a number
    // here leaves it absent.
    if (const JsonValue* token = object.find("token"); token && token->ifString()) account.token = *token->ifString();
    if (const JsonValue* ann = object.find("ann")) {
        try {
            account.ann = WebsiteAnnouncement::decode(*ann);
        } catch (const WebsiteAnnouncement::Invalid&) {
        } catch (const JsonError&) {
        }
    }
    return account;
}

VeloraAccount::AccountType VeloraAccount::accountType() const {
    // Status 0, the result of an unreadable status, ends here too, whatever the token looks like.
    if (status != 1 || !token) return AccountType::unknown;
    if (token->starts_with(kSubaccountPrefix)) return AccountType::subaccount;
    // The subaccount prefix holds '-' and ':', so no token can meet both tests. A token of 63
    // characters, or of 64 with one hyphen, is unknown.
    if (token->size() == 64 && std::ranges::all_of(*token, isAsciiAlphanumeric)) return AccountType::owner;
    return AccountType::unknown;
}

LocalizedText VeloraAccount::renewalMenuTitleText() const {
    // Only a level that was read and is 0 or less counts as no plan. With an absent level the
    // title shows the expiry text, or a dash when that is missing as well.
    if (hasNoPlan()) return "官网续费 [套餐已到期]";
    return localized("官网续费 [套餐到期：", arg(expire_in.value_or("\u2014")), "]");
}

std::string VeloraAccount::renewalMenuTitle() const {
    return L10n::text(renewalMenuTitleText());
}

std::optional<std::string> VeloraAccount::renewalURL(std::string_view shopBase) const {
    // Only a known subaccount is refused by type: an unknown account with a non-empty token still
    // gets an address.
    if (accountType() == AccountType::subaccount) return std::nullopt;
    if (!token || token->empty()) return std::nullopt;
    if (!isHttps(shopBase)) return std::nullopt;
    // Token and target become query values, and the target is itself an address. Both are encoded
    // in full, so that a '&' or '=' inside them cannot start another parameter.
    const std::string encodedToken = url::percentEncode(*token, url::isUnreservedOrAlphanumeric);
    const std::string target =
        url::percentEncode(url::appendingPath(shopBase, "user/shop"), url::isUnreservedOrAlphanumeric);
    std::string result =
        url::appendingPath(shopBase, "appApi/redirect") + "?target=" + target + "&access_token=" + encodedToken;
    if (!url::parse(result)) return std::nullopt;
    return result;
}

std::optional<std::string> VeloraAccount::renewalURL() const {
    return renewalURL(DomainConfiguration::bootstrap().shopURL());
}

LocalizedText displayNameText(VeloraAccount::AccountType type) {
    switch (type) {
        case VeloraAccount::AccountType::owner:
            return "主账号";
        case VeloraAccount::AccountType::subaccount:
            return "子账号";
        case VeloraAccount::AccountType::unknown:
            break;
    }
    return "未知账号类型";
}

std::string displayName(VeloraAccount::AccountType type) {
    return L10n::text(displayNameText(type));
}

}  // namespace velora

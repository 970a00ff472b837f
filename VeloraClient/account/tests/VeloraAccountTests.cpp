/*
 * Pins how the JSON of an account reply turns into fields, and what is then derived from those
 * fields: the account type, the no-plan state, the renewal menu title and the renewal address. The
 * decoding tests splice raw JSON fragments into an object, so the exact spelling of a number or
 * string reaches the decoder. Most tests of derived values set fields directly on a default
 * account instead, which keeps them independent of decoding.
 */
#include "VeloraClient/account/VeloraAccount.h"

#include <gtest/gtest.h>

#include "VeloraClient/account/tests/InLanguage.h"
#include "VeloraClient/configuration-documents/DomainConfiguration.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/json/JsonError.h"

namespace velora {
namespace {

using AccountType = VeloraAccount::AccountType;

// Sixteen characters repeated four times, 64 in all. The account type cases drop one, add one or
// put "-" first, and each such change stops the token from being an owner's.
const std::string kOwnerToken = "abcDEF0123456789abcDEF0123456789abcDEF0123456789abcDEF0123456789";

VeloraAccount decode(const std::string& json) {
    return VeloraAccount::decode(json);
}

using testing::inLanguage;

// Status takes a string or a number, and whatever does not read as a whole number within 64 bits
// becomes 0 instead of an error. Strings are not trimmed, so " 1" gives 0, while a leading plus
// sign is accepted and "+7" gives 7.
TEST(VeloraAccount, StatusIsLenientTextThenADecimalInteger) {
    struct Case {
        std::string value;
        std::int64_t status;
    };
    const Case cases[] = {
        {R"("1")", 1},
        {"1", 1},
        {"1.0", 1},
        {R"("+7")", 7},
        {R"("-3")", -3},
        {R"("ab")", 0},
        {"1.5", 0},
        {"true", 0},
        {"null", 0},
        {R"(" 1")", 0},
        {"[1]", 0},
        {R"("1 ")", 0},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", 0},
        {R"("9223372036854775808")", 0},
        // Whole numbers in every notation, judged by the text and not by a double.
        {"1e0", 1},
        {"-0", 0},
        {"0.07e2", 7},
        {"-9223372036854775808", INT64_MIN},
        {"1.00000000000000000001", 0},
        {"9223372036854775807.5", 0},
    };
    // The value goes in unquoted, so a row supplies its own quotes when it means a JSON string:
    // "1" and 1 are separate cases.
    for (const auto& c : cases) {
        EXPECT_EQ(decode(R"({"status":)" + c.value + "}").status, c.status) << c.value;
    }
    // A missing status reads as 0, the same as an unreadable one, and an account with status 0 has
    // an unknown type even when its token looks like an owner's.
    EXPECT_EQ(decode("{}").status, 0);
}

TEST(VeloraAccount, TextFieldsNumbersAndAbsentFields) {
    // Member names match by exact case, so "enlink" and "Name" must not overwrite "Enlink" and
    // "name". Whole numbers sent for text fields turn into their digits.
    const auto account = decode(R"({"status":1,"name":"Ann","reason":"","expire_in":"2026-01-01","usedTraffic":12,
        "residue":-3,"Enlink":"v1.x","enlink":"ignored","Name":"ignored","token":"t","extra":{"a":[1]}})");
    EXPECT_EQ(account.name, "Ann");
    EXPECT_EQ(account.reason, "");  // an empty string stays
    EXPECT_EQ(account.expire_in, "2026-01-01");
    EXPECT_EQ(account.usedTraffic, "12");
    EXPECT_EQ(account.residue, "-3");
    EXPECT_EQ(account.Enlink, "v1.x");
    EXPECT_EQ(account.token, "t");
    EXPECT_EQ(account.money, std::nullopt);
    EXPECT_EQ(account.level, std::nullopt);
    EXPECT_EQ(account.ann, std::nullopt);

    // A value of the wrong type empties its own field and nothing else. The fraction 1.5 gives no
    // text here, unlike the whole number 12 above, and a numeric token is dropped although other
    // text fields would take it.
    const auto odd = decode(R"({"name":true,"reason":1.5,"expire_in":null,"usedTraffic":[],"token":42})");
    EXPECT_EQ(odd.name, std::nullopt);
    EXPECT_EQ(odd.reason, std::nullopt);
    EXPECT_EQ(odd.expire_in, std::nullopt);
    EXPECT_EQ(odd.usedTraffic, std::nullopt);
    EXPECT_EQ(odd.token, std::nullopt);  // only a string is a token
    EXPECT_EQ(odd.accountType(), AccountType::unknown);
    EXPECT_EQ(odd.renewalURL("https://shop.test"), std::nullopt);
}

TEST(VeloraAccount, MoneyKeepsTextsAndWritesNumbersPlainly) {
    struct Case {
        std::string value;
        std::optional<std::string> money;
    };
    // A string is kept character for character, so "12.50" keeps its zero, while a bare 12.50 is
    // normalised to 12.5. Exponents are resolved by moving the decimal point: 1.5e-3 moves it
    // three places left and gives 0.0015. Negative zero loses its sign.
    const Case cases[] = {
        {R"("12.50")", "12.50"},
        {"7", "7"},
        {"12.5", "12.5"},
        {"1e2", "100"},
        {"12.50", "12.5"},
        {"-0.25", "-0.25"},
        {"18446744073709551615", "18446744073709551615"},
        // Written out exactly as sent, never through a double.
        {"0.1", "0.1"},
        {"12.30000000000000000001", "12.30000000000000000001"},
        {"98765432109876543210.5", "98765432109876543210.5"},
        {"1.5e-3", "0.0015"},
        {"-0.0", "0"},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(R"({"money":)" + c.value + "}").money, c.money) << c.value;
}

TEST(VeloraAccount, LevelFallsBackToClassOnlyWhenLevelGivesNoText) {
    struct Case {
        std::string members;
        std::optional<std::int64_t> level;
    };
    // What counts is whether "level" yields text, not whether that text is a number. "abc" is
    // text, so "class" is ignored and the level ends up empty; null and 1.5 yield no text, so
    // "class" is used.
    const Case cases[] = {
        {R"("level":"3")", 3},
        {R"("level":"abc","class":2)", std::nullopt},
        {R"("level":null,"class":2)", 2},
        {R"("class":"2")", 2},
        {R"("class":0)", 0},
        {R"("class":"0")", 0},
        {R"("level":1.5,"class":4)", 4},
        {R"("level":2.0)", 2},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode("{" + c.members + "}").level, c.level) << c.members;
    // Having no plan requires a known level of zero or below. An absent level is not treated as a
    // missing plan, as the last check shows.
    EXPECT_TRUE(decode(R"({"class":0})").hasNoPlan());
    EXPECT_TRUE(decode(R"({"level":-1})").hasNoPlan());
    EXPECT_FALSE(decode(R"({"level":1})").hasNoPlan());
    EXPECT_FALSE(decode("{}").hasNoPlan());
}

// Decoding throws when the input as a whole is not one JSON object. Text after a complete object
// also fails, as in {"a":1}x.
TEST(VeloraAccount, OnlyNonObjectsAndNonJsonFail) {
    for (const char* bad : {"[]", "\"text\"", "1", "", "{", "not json", "{\"a\":1}x"}) {
        EXPECT_THROW(decode(bad), JsonError) << bad;
    }
    EXPECT_THROW(decode(std::string(65, '[') + std::string(65, ']')), JsonError);
}

TEST(VeloraAccount, AnnouncementIsKeptOrDroppedAlone) {
    const auto kept = decode(R"({"status":1,"ann":{"id":12,"date":"2026-01-02","content":"<p>Hi</p>"}})");
    ASSERT_TRUE(kept.ann);
    EXPECT_EQ(kept.ann->id(), "12");
    EXPECT_EQ(kept.ann->date(), "2026-01-02");
    EXPECT_EQ(kept.ann->content(), "<p>Hi</p>");
    EXPECT_EQ(kept.ann->markdown(), std::nullopt);

    // Content made of white space alone does not count as a body, so the markdown is used and the
    // announcement is not shown as HTML.
    const auto markdown = decode(R"({"ann":{"id":"a","content":" \n","markdown":"**m**"}})");
    ASSERT_TRUE(markdown.ann);
    EXPECT_FALSE(markdown.ann->usesHTML());
    EXPECT_EQ(markdown.ann->body(), "**m**");

    // One character over the limit. Content of 262,144 characters (256 × 1024) is still accepted
    // at the end of this test, so the two together fix the boundary.
    const std::string tooLong(262'145, 'x');
    for (const std::string& ann : std::vector<std::string>{
             R"({"content":7})", R"({"date":1,"content":"x"})", R"({"content":" \u3000"})", R"({"markdown":["x"]})",
             R"("text")", R"({})", R"({"content":")" + tooLong + R"("})"}) {
        // The status and name sit beside the bad announcement to show that dropping it leaves the
        // rest of the account intact.
        const auto account = decode(R"({"status":1,"name":"n","ann":)" + ann + "}");
        EXPECT_EQ(account.ann, std::nullopt) << ann.substr(0, 40);
        EXPECT_EQ(account.status, 1);
        EXPECT_EQ(account.name, "n");
    }
    EXPECT_TRUE(decode(R"({"ann":{"content":")" + std::string(262'144, 'x') + R"("}})").ann);
}

TEST(VeloraAccount, AccountTypes) {
    struct Case {
        std::int64_t status;
        std::optional<std::string> token;
        AccountType type;
    };
    // Status must be 1 before the token is looked at. The subaccount prefix is case-sensitive and
    // needs nothing after it; an owner token must have the exact length and characters.
    const Case cases[] = {
        {1, "employee-v2:", AccountType::subaccount},
        {1, "employee-v2:anything at all", AccountType::subaccount},
        {1, "Employee-v2:x", AccountType::unknown},
        {1, kOwnerToken, AccountType::owner},
        {1, kOwnerToken.substr(1), AccountType::unknown},
        {1, kOwnerToken + "a", AccountType::unknown},
        {1, "-" + kOwnerToken.substr(1), AccountType::unknown},
        {0, kOwnerToken, AccountType::unknown},
        {2, "employee-v2:x", AccountType::unknown},
        {1, std::nullopt, AccountType::unknown},
    };
    for (const auto& c : cases) {
        VeloraAccount account;
        account.status = c.status;
        account.token = c.token;
        EXPECT_EQ(account.accountType(), c.type) << c.token.value_or("none");
    }
    EXPECT_EQ(inLanguage(displayNameText(AccountType::owner), true), "主账号");
    EXPECT_EQ(inLanguage(displayNameText(AccountType::owner), false), "Main account");
    EXPECT_EQ(inLanguage(displayNameText(AccountType::subaccount), false), "Subaccount");
    EXPECT_EQ(inLanguage(displayNameText(AccountType::unknown), false), "Unknown account type");
}

// Level 0 selects the expired wording even though a date is set. With level 3 or no level, the
// date is shown instead.
TEST(VeloraAccount, RenewalMenuTitle) {
    VeloraAccount account;
    account.level = 0;
    account.expire_in = "2026-05-01";
    EXPECT_EQ(inLanguage(account.renewalMenuTitleText(), true), "官网续费 [套餐已到期]");
    EXPECT_EQ(inLanguage(account.renewalMenuTitleText(), false), "Renew Subscription [Plan Expired]");
    account.level = 3;
    EXPECT_EQ(inLanguage(account.renewalMenuTitleText(), true), "官网续费 [套餐到期：2026-05-01]");
    EXPECT_EQ(inLanguage(account.renewalMenuTitleText(), false), "Renew Subscription [Expires: 2026-05-01]");
    account.level.reset();
    EXPECT_EQ(inLanguage(account.renewalMenuTitleText(), true), "官网续费 [套餐到期：2026-05-01]");
    // An absent date is shown as a dash, but an empty one is inserted as it is and leaves nothing
    // after the colon.
    account.expire_in.reset();
    EXPECT_EQ(inLanguage(account.renewalMenuTitleText(), false), "Renew Subscription [Expires: \u2014]");
    account.expire_in = "";
    EXPECT_EQ(inLanguage(account.renewalMenuTitleText(), true), "官网续费 [套餐到期：]");
}

TEST(VeloraAccount, RenewalAddress) {
    VeloraAccount owner;
    owner.status = 1;
    owner.token = kOwnerToken;
    // The shop address appears twice: as the base of the link and, percent-encoded, inside the
    // target parameter. A trailing slash on the input must not double the slash in either place.
    const std::string expected =
        "https://shop.test/appApi/redirect?target=https%3A%2F%2Fshop.test%2Fuser%2Fshop"
        "&access_token=" +
        kOwnerToken;
    EXPECT_EQ(owner.renewalURL("https://shop.test"), expected);
    EXPECT_EQ(owner.renewalURL("https://shop.test/"), expected);
    // The scheme is compared without regard to case, yet the address keeps the caller's spelling
    // in both places.
    EXPECT_EQ(
        owner.renewalURL("HTTPS://shop.test"),
        "HTTPS://shop.test/appApi/redirect?target=HTTPS%3A%2F%2Fshop.test%2Fuser%2Fshop&access_token=" + kOwnerToken);
    EXPECT_EQ(owner.renewalURL("https://shop.test:8443"),
              "https://shop.test:8443/appApi/redirect?target=https%3A%2F%2Fshop.test%3A8443%2Fuser%2Fshop"
              "&access_token=" +
                  kOwnerToken);
    EXPECT_EQ(owner.renewalURL("http://shop.test"), std::nullopt);  // the token goes only over TLS

    VeloraAccount other;  // any non-empty token, status aside: only subaccounts are refused
    other.token = "a b/c+d~";
    // The plus sign must become %2B, because a query parser may read a bare "+" as a space and
    // change the token. The tilde needs no encoding in a URL.
    EXPECT_EQ(other.renewalURL("https://shop.test"),
              "https://shop.test/appApi/redirect?target=https%3A%2F%2Fshop.test%2Fuser%2Fshop"
              "&access_token=a%20b%2Fc%2Bd~");
    other.token = "令牌";  // a letter that stays unencoded makes no URL
    EXPECT_EQ(other.renewalURL("https://shop.test"), std::nullopt);
    other.token = "";
    EXPECT_EQ(other.renewalURL("https://shop.test"), std::nullopt);
    other.token.reset();
    EXPECT_EQ(other.renewalURL("https://shop.test"), std::nullopt);

    VeloraAccount subaccount;
    subaccount.status = 1;
    subaccount.token = "employee-v2:abc";
    EXPECT_EQ(subaccount.renewalURL("https://shop.test"), std::nullopt);
}

TEST(VeloraAccount, RenewalAddressWithoutAShopUsesTheStartUpConfigurationsShop) {
    const auto& startUp = DomainConfiguration::bootstrap();
    // If both addresses were equal, the checks below could not tell which one the call without
    // arguments uses.
    ASSERT_NE(startUp.shopURL(), startUp.websiteURL());
    VeloraAccount owner;
    owner.token = kOwnerToken;
    const auto address = owner.renewalURL();
    // Two empty optionals compare equal, so without this the next check would pass even if no
    // address were built.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address, owner.renewalURL(startUp.shopURL()));
    EXPECT_NE(address, owner.renewalURL(startUp.websiteURL()));

    VeloraAccount subaccount;
    subaccount.status = 1;
    subaccount.token = "employee-v2:abc";
    EXPECT_EQ(subaccount.renewalURL(), std::nullopt);
}

}  // namespace
}  // namespace velora

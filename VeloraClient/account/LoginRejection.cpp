/*
 * Compares a refusal's code with one known value or, failing a code, searches its wording for
 * known phrases.
 */
#include "VeloraClient/account/LoginRejection.h"

#include <array>
#include <string>

#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"

namespace velora::LoginRejection {
namespace {

// Written without spaces and in lower case because the searched text is brought to that form:
// "Invalid Password" becomes "invalidpassword" and matches, also inside a longer sentence.
constexpr std::array<std::string_view, 6> kPhrases{
    "邮箱或者密码错误", "邮箱或密码错误",    "账号或密码错误",
    "invalidpassword",  "incorrectpassword", "invalidcredentials",
};

}  // namespace

bool isInvalidCredentials(std::optional<std::string_view> message, std::optional<std::string_view> code) {
    if (code) {
        const std::string normalised = unicode::toLowerFull(unicode::trimWhiteSpace(*code));
        if (!normalised.empty()) return normalised == "invalid_credentials";
    }
    const std::string words = unicode::removeWhiteSpace(unicode::toLowerFull(message.value_or("")));
    for (const auto phrase : kPhrases) {
        if (words.find(phrase) != std::string::npos) return true;
    }
    return false;
}

}  // namespace velora::LoginRejection

/*
 * Drives the language list through a map in place of the process environment, so results do not
 * depend on the machine's own locale settings. The cases cover the order between variables, the
 * cutting of names and entries that yield nothing.
 */
#include "platform/locale/PreferredLanguages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace velora::locale {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

EnvironmentLookup environment(std::map<std::string, std::string> variables) {
    // The lambda owns the map, so the lookup can outlive this call. A name with an empty value
    // counts as present.
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

TEST(PreferredLanguages, LanguageListComesFirstThenTheLocaleVariablesInOrder) {
    // The map sorts its keys, so the expected order can come only from the lookups. The gap in
    // "en_US::ja" is an empty entry that is dropped.
    const auto languages = preferredLanguages(environment({
        {"LANG", "de_DE.UTF-8"},
        {"LC_MESSAGES", "fr_FR"},
        {"LC_ALL", "en_GB.ISO-8859-1@euro"},
        {"LANGUAGE", "zh_CN:en_US::ja"},
    }));
    EXPECT_THAT(languages, ElementsAre("zh_CN", "en_US", "ja", "en_GB", "fr_FR", "de_DE"));
}

TEST(PreferredLanguages, EncodingAndModifierAreStrippedAndLanguagelessLocalesSkipped) {
    EXPECT_THAT(preferredLanguages(environment({{"LANG", "zh_TW.UTF-8@radical"}})), ElementsAre("zh_TW"));
    EXPECT_THAT(preferredLanguages(environment({{"LANGUAGE", "C:POSIX"}, {"LC_ALL", "C.UTF-8"}, {"LANG", ""}})),
                IsEmpty());
    EXPECT_THAT(preferredLanguages(environment({})), IsEmpty());
}

}  // namespace
}  // namespace velora::locale

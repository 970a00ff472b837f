/*
 * Turns locale environment variables into an ordered list of languages. Entries are appended in
 * the order the variables are looked up, so the order of the calls is the order of preference, and
 * a language named twice stays twice in the result. The overload without arguments only supplies a
 * lookup over the process environment.
 */
#include "platform/locale/PreferredLanguages.h"

#include <cstdlib>
#include <string_view>

namespace velora::locale {
namespace {

std::string_view languagePart(std::string_view name) {
    return name.substr(0, name.find_first_of(".@"));
}

void addLanguage(std::vector<std::string>& languages, std::string_view name) {
    const std::string_view language = languagePart(name);
    if (language.empty() || language == "C" || language == "POSIX") {
        return;
    }
    languages.emplace_back(language);
}

}  // namespace

std::vector<std::string> preferredLanguages(const EnvironmentLookup& lookup) {
    std::vector<std::string> languages;
    if (const auto list = lookup("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            addLanguage(languages, rest.substr(0, colon));
            // After the last entry npos must not reach the addition: npos + 1 wraps to 0, and the
            // same text would be read again without end.
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const auto value = lookup(name)) {
            addLanguage(languages, *value);
        }
    }
    return languages;
}

std::vector<std::string> preferredLanguages() {
    return preferredLanguages([](const char* name) -> std::optional<std::string> {
        // Read once per run, before the application starts threads that could change the
        // environment.
        if (const char* value = std::getenv(name)) {
            return std::string(value);
        }
        return std::nullopt;
    });
}

}  // namespace velora::locale

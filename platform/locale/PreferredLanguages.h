#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velora::locale {

// Reads one environment variable; absent when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The user's preferred languages, most preferred first, as POSIX locale names without encoding
// or modifier ("zh_CN.UTF-8@pinyin" gives "zh_CN"). LANGUAGE (a colon-separated list) comes
// first, then LC_ALL, LC_MESSAGES and LANG; empty entries and the "C" and "POSIX" locales, which
// name no language, are left out.
std::vector<std::string> preferredLanguages();
std::vector<std::string> preferredLanguages(const EnvironmentLookup& lookup);

}  // namespace velora::locale

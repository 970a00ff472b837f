#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace velora::L10n {

// The fixed list from which the English table is built: Chinese template, English template.
using EnglishRow = std::pair<std::string_view, std::string_view>;
std::span<const EnglishRow> englishRows();

}  // namespace velora::L10n

/*
 * Splits a dotted version into digit runs stripped of leading zeros, which operator< then needs to
 * compare runs as text without converting them to numbers.
 */
#include "VeloraClient/notices/NumericAppVersion.h"

#include <algorithm>

namespace velora {

std::optional<NumericAppVersion> NumericAppVersion::make(std::string_view text) {
    if (text.size() > maximumLength || text.empty()) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        // With no dot left, the end of the text closes the last run. A trailing dot, as in "1.",
        // leaves one more, empty run, which is refused.
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view run = text.substr(start, dot - start);
        if (run.empty() || !std::ranges::all_of(run, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        // Keeps at least the last digit: "002" becomes "2" and "000" becomes "0".
        const std::size_t significant = std::min(run.find_first_not_of('0'), run.size() - 1);
        parts.emplace_back(run.substr(significant));
        if (dot == text.size()) break;
        start = dot + 1;
    }
    return NumericAppVersion(std::move(parts));
}

bool operator<(const NumericAppVersion& a, const NumericAppVersion& b) {
    static const std::string zero = "0";
    const std::size_t count = std::max(a.parts_.size(), b.parts_.size());
    for (std::size_t i = 0; i < count; ++i) {
        // A missing run counts as zero, so 1.2 against 1.2.1 ends by comparing "0" with "1".
        const std::string& left = i < a.parts_.size() ? a.parts_[i] : zero;
        const std::string& right = i < b.parts_.size() ? b.parts_[i] : zero;
        // Runs carry no leading zeros, so the shorter one is the smaller number.
        if (left.size() != right.size()) return left.size() < right.size();
        // At equal length, the text order of digits is their numeric order.
        if (left != right) return left < right;
    }
    return false;
}

}  // namespace velora

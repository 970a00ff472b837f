/*
 * Turns text with one domain per line into a checked list without repeats, and reads the stored
 * list back through the same parser, so saved entries meet the same rules as typed ones.
 */
#include "VeloraClient/configuration-documents/CustomProxyDomains.h"

#include <unordered_set>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraShared/RoutingValueValidation/RoutingValueValidation.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/unicode/Unicode.h"

namespace velora::CustomProxyDomains {
namespace {

bool isTabOrSpace(char32_t c) {
    return c == '\t' || unicode::isSpaceSeparator(c);
}

}  // namespace

std::optional<std::string> Invalid::errorDescription() const {
    return L10n::text("第 ", arg(line_), " 行域名无效。每行填写一个域名，不含网址前缀、路径或通配符，最多 1000 个。");
}

std::vector<std::string> parse(std::string_view text) {
    if (text.size() > maximumTextBytes) throw Invalid(0);
    std::vector<std::string> domains;
    std::unordered_set<std::string> seen;
    std::int64_t number = 0;
    for (const std::string_view line : unicode::splitAtNewlines(text)) {
        // Blank lines count too, so the number in the error matches the line the user sees.
        ++number;
        const std::string candidate = unicode::toLowerFull(unicode::trimmed(line, isTabOrSpace));
        if (candidate.empty()) continue;
        // The domain rule of the routing rules: labels of a-z, 0-9 and inner hyphens, at least two,
        // the last with a letter, 253 bytes at most.
        if (!RoutingValueValidation::domain(candidate) || domains.size() >= maximumDomains) throw Invalid(number);
        // A repeat is dropped here, but once 1,000 domains are listed any further line that is not
        // blank throws above, even a repeat.
        if (seen.insert(candidate).second) domains.push_back(candidate);
    }
    return domains;
}

std::vector<std::string> saved(const UserDefaults& defaults) {
    const auto stored = defaults.stringArray(key);
    if (!stored) return {};
    std::string joined;
    // Entries are joined as lines, so one that itself contains a line break is parsed as several.
    for (std::size_t i = 0; i < stored->size(); ++i) {
        if (i > 0) joined += '\n';
        joined += (*stored)[i];
    }
    try {
        return parse(joined);
    } catch (const Invalid&) {
        return {};
    }
}

std::vector<std::string> saved() {
    return saved(UserDefaults::standard());
}

}  // namespace velora::CustomProxyDomains

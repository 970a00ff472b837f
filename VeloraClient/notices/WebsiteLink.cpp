/*
 * Rebuilds an address with one new random item at the end of its query, working on the query's raw
 * text so that other items are never decoded and encoded again.
 */
#include "VeloraClient/notices/WebsiteLink.h"

#include <vector>

#include "platform/crypto/Uuid.h"
#include "platform/url/PercentCoding.h"
#include "platform/url/Url.h"

namespace velora::WebsiteLink {
namespace {

// The query's items as written, split at "&"; no items for an empty query.
std::vector<std::string_view> items(std::string_view query) {
    std::vector<std::string_view> result;
    // Without this, an empty query would yield one empty item and the result would begin with a
    // stray "&".
    if (query.empty()) return result;
    std::size_t start = 0;
    while (true) {
        const std::size_t separator = query.find('&', start);
        result.push_back(query.substr(start, separator - start));
        if (separator == std::string_view::npos) break;
        start = separator + 1;
    }
    return result;
}

bool isOurs(std::string_view item) {
    // The name is compared decoded, so "%5Fzqv=1" is recognised too. An item without "=" is all
    // name.
    return url::percentDecode(item.substr(0, item.find('='))) == std::optional<std::string>(queryItemName);
}

}  // namespace

std::string fresh(std::string_view address) {
    auto parts = url::parse(address);
    if (!parts) return std::string(address);
    const std::string written = parts->query.value_or("");
    std::string query;
    for (const std::string_view item : items(written)) {
        if (isOurs(item)) continue;
        // Each kept item brings its own "&", so the new one can follow directly: "a=1&_zqv=x&b=2"
        // becomes "a=1&b=2&_zqv=" and the UUID.
        query.append(item).append("&");
    }
    query.append(queryItemName).append("=").append(crypto::Uuid::random().text());
    parts->query = std::move(query);
    return url::build(*parts).value_or(std::string(address));
}

}  // namespace velora::WebsiteLink

/*
 * Cuts a store's values down to an answer of limited size, and unpacks a list of key names.
 * answerOf picks the requested values and swaps the largest for the oversized() marker until the
 * XML fits.
 */
#include "platform/desktopproxy/ProxyServices.h"

#include "platform/plist/PlistCodec.h"

namespace velora::desktopproxy {

plist::PlistValue ProxyServices::oversized() {
    return plist::PlistDict{{"oversized-value", true}};
}

// One entry that is not a string rejects the whole list. An empty array gives an empty list, which
// is not the same as nullopt.
std::optional<std::vector<std::string>> ProxyServices::keyNames(const plist::PlistValue& value) {
    const auto* array = value.as<plist::PlistArray>();
    if (!array) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& entry : *array) {
        const auto* name = entry.as<std::string>();
        if (!name) return std::nullopt;
        names.push_back(*name);
    }
    return names;
}

plist::PlistDict ProxyServices::answerOf(const plist::PlistDict& values, const std::vector<std::string>& keys,
                                         std::size_t cap) {
    plist::PlistDict answer;
    for (const auto& key : keys) {
        if (auto found = values.find(key); found != values.end()) answer.insert(*found);
    }
    // A few keys at most: each round measures them afresh.
    while (plist::toXml(answer).size() > cap) {
        std::string largest;
        std::size_t largestBytes = 0;
        for (const auto& [key, value] : answer) {
            // Passing over values already replaced makes each round replace one more or end the
            // loop, even where the marker is longer than the value it replaced.
            if (value == oversized()) continue;
            const std::size_t bytes = plist::toXml(value).size();
            if (bytes > largestBytes) {
                largest = key;
                largestBytes = bytes;
            }
        }
        if (largest.empty()) break;  // only the keys themselves are left: an answer no store gives
        answer[largest] = oversized();
    }
    return answer;
}

}  // namespace velora::desktopproxy

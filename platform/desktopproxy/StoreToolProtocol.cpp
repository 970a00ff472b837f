/*
 * Puts the requests and answers of the store tool into words and XML, and reads them back. One
 * table of verbs serves both directions of naming, and answers are parsed under one size limit
 * before their shape is checked. Whatever fails to parse or has the wrong shape comes back as
 * nullopt, which differs from an empty answer.
 */
#include "platform/desktopproxy/StoreToolProtocol.h"

#include <array>
#include <exception>
#include <utility>

#include "platform/plist/PlistCodec.h"
#include "runtime/Bytes.h"

namespace velora::desktopproxy::StoreToolProtocol {
namespace {

constexpr std::array<std::pair<Verb, std::string_view>, 3> verbs = {{
    {Verb::read, "read"},
    {Verb::readKeys, "read-keys"},
    {Verb::write, "write"},
}};

// The property list an answer holds; nullopt for one that is none or larger than an answer may be.
std::optional<plist::PlistValue> parsed(std::string_view answer) {
    try {
        // parse reports bad input by throwing; catching it here gives callers one kind of failure
        // to handle.
        return plist::parse(toBytes(answer), maximumAnswerBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string_view nameOf(Verb verb) {
    for (const auto& [each, name] : verbs) {
        if (each == verb) return name;
    }
    return {};
}

std::optional<Verb> verbNamed(std::string_view name) {
    for (const auto& [verb, each] : verbs) {
        if (each == name) return verb;
    }
    return std::nullopt;
}

std::vector<std::string> command(Verb verb, const ProxyStoreKind& store) {
    return {std::string(nameOf(verb)), std::string(store.name)};
}

std::string keysRequest(const std::vector<std::string>& keys) {
    return plist::toXml(plist::PlistArray(keys.begin(), keys.end()));
}

std::optional<std::vector<std::string>> keyNames(const plist::PlistValue& value) {
    const auto* array = value.as<plist::PlistArray>();
    if (!array) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& entry : *array) {
        const auto* name = entry.as<std::string>();
        if (!name) return std::nullopt;
        names.push_back(*name);
    }
    // An empty array gives an empty list, not nullopt: for unwrittenIn that means every key was
    // written.
    return names;
}

plist::PlistValue oversized() {
    return plist::PlistDict{{"oversized-value", true}};
}

plist::PlistDict answerOf(const plist::PlistDict& values, const std::vector<std::string>& keys, std::size_t cap) {
    plist::PlistDict answer;
    for (const auto& key : keys) {
        // A key without a value is left out, so its absence tells the reader it is not set.
        if (auto found = values.find(key); found != values.end()) answer.insert(*found);
    }
    // A few keys at most: each round measures them afresh.
    while (plist::toXml(answer).size() > cap) {
        std::string largest;
        std::size_t largestBytes = 0;
        for (const auto& [key, value] : answer) {
            // Values already replaced are passed over, so every round marks a new one and the loop
            // ends. If a 2 MiB "ignore-hosts" stands beside a short "mode" under the default cap,
            // the first round replaces the list and the mode stays readable.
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

std::optional<plist::PlistDict> valuesIn(std::string_view answer) {
    auto value = parsed(answer);
    const auto* values = value ? value->as<plist::PlistDict>() : nullptr;
    if (!values) return std::nullopt;
    return *values;
}

std::string writeAnswer(const std::vector<std::string>& unwritten) {
    return plist::toXml(plist::PlistArray(unwritten.begin(), unwritten.end()));
}

std::optional<std::vector<std::string>> unwrittenIn(std::string_view answer) {
    auto value = parsed(answer);
    return value ? keyNames(*value) : std::nullopt;
}

}  // namespace velora::desktopproxy::StoreToolProtocol

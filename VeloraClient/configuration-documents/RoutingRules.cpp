/*
 * Turns the bytes of a rules document into a RoutingRules value or throws. decode checks the size,
 * parses, reads the keys and builds the object, and validate then tests the values before the
 * object leaves the function, so a caller of decode gets a fully checked one or none. bundled
 * sends the resource copy down the same path once and keeps the outcome.
 */
#include "VeloraClient/configuration-documents/RoutingRules.h"

#include <algorithm>

#include "VeloraClient/configuration-documents/ClientResources.h"
#include "VeloraShared/RoutingValueValidation/RoutingValueValidation.h"
#include "platform/files/Files.h"
#include "platform/json/JsonReader.h"
#include "platform/unicode/Unicode.h"

namespace velora {
namespace {

// An element that is no string throws, so one bad entry refuses the whole document.
std::vector<std::string> strings(const JsonValue& value) {
    std::vector<std::string> result;
    const auto& elements = value.array();
    result.reserve(elements.size());
    for (const JsonValue& element : elements) result.push_back(element.string());
    return result;
}

// True for an empty list, so a document may leave its lists empty.
template <typename Check>
bool all(const std::vector<std::string>& entries, Check check) {
    return std::all_of(entries.begin(), entries.end(), [&](const std::string& entry) { return check(entry); });
}

}  // namespace

// Checks nothing itself; the rules are enforced only for objects that come through decode.
RoutingRules::RoutingRules(std::int64_t version, std::string revision, std::string updated_at,
                           std::int64_t update_interval_hours, std::vector<std::string> proxy_domain_suffix,
                           std::vector<std::string> direct_domain_suffix, std::vector<std::string> direct_ip_cidr)
    : version_(version),
      revision_(std::move(revision)),
      updated_at_(std::move(updated_at)),
      update_interval_hours_(update_interval_hours),
      proxy_domain_suffix_(std::move(proxy_domain_suffix)),
      direct_domain_suffix_(std::move(direct_domain_suffix)),
      direct_ip_cidr_(std::move(direct_ip_cidr)) {}

RoutingRules RoutingRules::decode(ByteView data) {
    if (data.size() > maxBytes) throw Invalid();
    const JsonValue document = JsonReader::read(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), JsonSyntax::strict, maxBytes);
    // Read key by key in the document's order, so the first missing or mistyped key is the error.
    const std::int64_t version = document.at("version").int64();
    std::string revision = document.at("revision").string();
    std::string updatedAt = document.at("updated_at").string();
    const std::int64_t interval = document.at("update_interval_hours").int64();
    std::vector<std::string> proxy = strings(document.at("proxy_domain_suffix"));
    std::vector<std::string> direct = strings(document.at("direct_domain_suffix"));
    std::vector<std::string> cidr = strings(document.at("direct_ip_cidr"));
    // The values were read into locals first because C++ does not fix the order in which
    // constructor arguments are evaluated.
    RoutingRules rules(version, std::move(revision), std::move(updatedAt), interval, std::move(proxy),
                       std::move(direct), std::move(cidr));
    rules.validate();
    return rules;
}

void RoutingRules::validate() const {
    // The cheap tests stand first and && stops at the first failure, so a list above 100,000
    // entries is refused without checking its entries. The revision limit counts bytes, not
    // characters. The interval runs from 1 to 168 hours, so the store's due test waits between
    // 3,600 and 604,800 s after a success.
    const bool valid = version_ == 1 && !revision_.empty() && revision_.size() <= 128 &&
                       unicode::isInternetDateTime(updated_at_) && update_interval_hours_ >= 1 &&
                       update_interval_hours_ <= 168 && proxy_domain_suffix_.size() <= maximumEntries &&
                       direct_domain_suffix_.size() <= maximumEntries && direct_ip_cidr_.size() <= maximumEntries &&
                       all(proxy_domain_suffix_, RoutingValueValidation::domain) &&
                       all(direct_domain_suffix_, RoutingValueValidation::domain) &&
                       all(direct_ip_cidr_, RoutingValueValidation::cidr);
    if (!valid) throw Invalid();
}

const std::optional<RoutingRules>& RoutingRules::bundled() {
    static const std::optional<RoutingRules> rules = []() -> std::optional<RoutingRules> {
        const auto location = ClientResources::routingRulesURL();
        if (!location) return std::nullopt;
        try {
            // Asks for one byte more than decode accepts, so a file cut at that bound is refused
            // rather than taken as complete.
            return decode(files::readAll(*location, maxBytes + 1));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }();
    return rules;
}

}  // namespace velora

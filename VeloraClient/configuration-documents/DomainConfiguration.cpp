/*
 * Decodes the document that says where the service lives and checks each address before a
 * configuration object exists. decode bounds the size and parses the text, and the private
 * constructor reads the keys through the address rules. Login, shop and website origins are
 * required, so a fault there throws, while a bad optional address is merely left absent. bootstrap
 * supplies a configuration without the network, from the bundled file or else from text assembled
 * out of build settings.
 */
#include "VeloraClient/configuration-documents/DomainConfiguration.h"

#include <algorithm>

#include "VeloraClient/configuration-documents/ClientResources.h"
#include "build/BuildSettings.h"
#include "platform/files/Files.h"
#include "platform/json/JsonError.h"
#include "platform/json/JsonReader.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/url/Url.h"

namespace velora {
namespace {

bool containsWhiteSpace(std::string_view text) {
    return unicode::removeWhiteSpace(text).size() != text.size();
}

}  // namespace

DomainConfiguration DomainConfiguration::decode(ByteView data) {
    // Checked before parsing, so an oversized document costs no parsing work; exactly 262,144
    // bytes is still accepted.
    if (data.size() > maximumBytes) throw Invalid();
    const JsonValue document = JsonReader::read(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), JsonSyntax::json5, maximumBytes);
    return DomainConfiguration(document);
}

DomainConfiguration::DomainConfiguration(const JsonValue& document) {
    // One bad entry rejects the whole document. The count is checked afterwards: 32 entries pass,
    // while none or 33 throw Invalid.
    for (const JsonValue& entry : document.at("oU").array()) loginDomains_.push_back(endpoint(entry));
    if (loginDomains_.empty() || loginDomains_.size() > maximumLoginDomains) throw Invalid();
    shopURL_ = origin(document.at("sU").string());
    websiteURL_ = origin(document.at("jU").string());
    // A value that is not a string is treated like a missing key, and httpsFileURL returns nothing
    // for an address it refuses, so neither case fails the document.
    if (const JsonValue* value = document.find("rU"); value && value->ifString()) {
        routingRulesURL_ = httpsFileURL(*value->ifString());
    }
    if (const JsonValue* value = document.find("mv"); value && value->ifString()) {
        macUpdateURL_ = httpsFileURL(*value->ifString());
    }
    if (const JsonValue* value = document.find("dnsBackup"); value && value->ifArray()) {
        for (const JsonValue& element : *value->ifArray()) {
            // The cap counts accepted backups, not elements read: unusable entries and repeats
            // take up no place.
            if (dnsBackup_.size() == DNSBackupEndpoint::maximumCount) break;
            const std::string* text = element.ifString();
            const auto backup = text ? DNSBackupEndpoint::make(*text) : std::nullopt;
            if (backup && std::find(dnsBackup_.begin(), dnsBackup_.end(), *backup) == dnsBackup_.end()) {
                dnsBackup_.push_back(*backup);
            }
        }
    }
    // Reached when the key is missing, is not an array or holds nothing usable, so a decoded
    // configuration does not depend on the document for its backups.
    if (dnsBackup_.empty()) dnsBackup_ = DNSBackupEndpoint::defaults();
}

DomainConfiguration::Endpoint DomainConfiguration::endpoint(const JsonValue& entry) {
    if (const std::string* text = entry.ifString()) return Endpoint{"", origin(*text)};
    // Anything but a string must be an object; object() names the wrong type otherwise.
    entry.object();
    Endpoint result{"", origin(entry.at("url").string())};
    // A missing or null name leaves the empty string; any other value that is not a string throws
    // and fails the document.
    if (const JsonValue* name = entry.find("name"); name && !name->isNull()) result.name = name->string();
    return result;
}

std::string DomainConfiguration::origin(std::string_view text) {
    const auto parts = url::parse(unicode::trimWhiteSpace(text));
    if (!parts || !parts->scheme) throw Invalid();
    const std::string scheme = unicode::lowerAscii(*parts->scheme);
    if (scheme != "https" && scheme != "http") throw Invalid();
    if (!parts->host || parts->host->empty()) throw Invalid();
    // These test whether a part is present, not whether it has text, so a bare trailing "?" is
    // refused as well.
    if (parts->user || parts->password || parts->query || parts->fragment) throw Invalid();
    if (!parts->path.empty() && parts->path != "/") throw Invalid();
    auto built = url::build(*parts);
    if (!built) throw Invalid();
    return std::move(*built);
}

std::optional<std::string> DomainConfiguration::httpsFileURL(std::string_view text) {
    const std::string trimmed = unicode::trimWhiteSpace(text);
    // Outer white space has been trimmed by now, so this refuses white space inside the address.
    if (containsWhiteSpace(trimmed)) return std::nullopt;
    const auto parts = url::parse(trimmed);
    if (!parts || !parts->scheme || unicode::lowerAscii(*parts->scheme) != "https") return std::nullopt;
    if (!parts->host || parts->host->empty()) return std::nullopt;
    if (parts->user || parts->password || parts->fragment) return std::nullopt;
    return url::build(*parts);
}

std::string DomainConfiguration::builtInDocument() {
    using namespace BuildSettings;
    const auto https = [](std::string_view host) { return "\"https://" + std::string(host) + "\""; };
    return "{\"oU\":[{\"name\":\"s1\",\"url\":" + https(websiteHost1) +
           "},{\"name\":\"s3\",\"url\":" + https(websiteHost3) + "},{\"name\":\"s4\",\"url\":" + https(websiteHost4) +
           "},{\"name\":\"s2\",\"url\":\"http://" + std::string(serverAddress) + "\"}],\"sU\":" + https(shopHost) +
           ",\"jU\":" + https(websiteHost) + ",\"sP\":\"/u/s\",\"cP\":\"/u/c\"}";
}

// A local static is initialised once, also when several threads arrive together, so the returned
// reference stays valid and its value fixed.
const DomainConfiguration& DomainConfiguration::bootstrap() {
    static const DomainConfiguration configuration = [] {
        if (const auto location = ClientResources::domainConfigurationURL()) {
            try {
                return decode(files::readAll(*location, maximumBytes + 1));
            } catch (const std::exception&) {
            }
        }
        // Outside the try block: an error here reaches the caller, and since the static then stays
        // uninitialised, the next call runs the whole search again.
        return decode(toBytes(builtInDocument()));
    }();
    return configuration;
}

}  // namespace velora

/*
 * Converts the saved announcement record to and from its JSON text. Reading checks the base
 * address first and then leaves the announcement to WebsiteAnnouncement::decode, so a stored
 * record meets the same rules as a fresh one.
 */
#include "VeloraClient/account/WebsiteAnnouncementSaved.h"

#include <stdexcept>

#include "platform/json/JsonReader.h"
#include "platform/url/Url.h"

namespace velora {

namespace {

// The announcement's two texts with room for the JSON around them.
constexpr std::size_t maximumFileBytes = 4 * WebsiteAnnouncement::maximumTextBytes;

// Asks only for a non-empty scheme; a host is not required.
bool isAbsoluteAddress(const std::string& text) {
    const auto parts = url::parse(text);
    return parts && parts->scheme && !parts->scheme->empty();
}

}  // namespace

WebsiteAnnouncementSaved::WebsiteAnnouncementSaved(WebsiteAnnouncement announcement, std::string baseURL,
                                                   std::string source)
    : announcement_(std::move(announcement)), baseURL_(std::move(baseURL)), source_(std::move(source)) {}

WebsiteAnnouncementSaved WebsiteAnnouncementSaved::decode(std::string_view text) {
    // Caps the text at 4 × 262,144 = 1,048,576 bytes; a caller expecting heavily escaped texts
    // passes a larger limit to the overload.
    return decode(text, maximumFileBytes);
}

WebsiteAnnouncementSaved WebsiteAnnouncementSaved::decode(std::string_view text, std::size_t maximumBytes) {
    const JsonValue object = JsonReader::read(text, JsonSyntax::strict, maximumBytes);
    // at() and string() throw JsonError for a missing key or a wrong type.
    auto baseURL = object.at("baseURL").string();
    if (!isAbsoluteAddress(baseURL)) throw std::invalid_argument("announcement base address is not a URL");
    return WebsiteAnnouncementSaved(WebsiteAnnouncement::decode(object.at("announcement")), std::move(baseURL),
                                    object.at("source").string());
}

std::string WebsiteAnnouncementSaved::encode() const {
    // dump() throws for strings that are not valid UTF-8.
    return nlohmann::json{{"announcement", announcement_.toJson()}, {"baseURL", baseURL_}, {"source", source_}}.dump();
}

}  // namespace velora

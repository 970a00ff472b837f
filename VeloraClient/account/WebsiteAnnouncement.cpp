#include "VeloraClient/account/WebsiteAnnouncement.h"

#include "VeloraClient/account/AccountJson.h"
#include "platform/unicode/CharacterSets.h"

namespace velora {
namespace {

// A string, or absent for a missing key or null; any other type is the reader's type error.
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = AccountJson::member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    return value->get<std::string>();
}

bool blank(const std::string& text) {
    return unicode::trimWhiteSpace(text).empty();
}

}  // namespace

WebsiteAnnouncement WebsiteAnnouncement::decode(const nlohmann::json& object) {
    if (!object.is_object()) throw nlohmann::json::type_error::create(302, "announcement is no object", nullptr);
    WebsiteAnnouncement announcement;
    if (const nlohmann::json* id = AccountJson::member(object, "id")) {
        announcement.id = id->is_string() ? std::optional(id->get<std::string>())
                                          : (id->is_number_integer() ? AccountJson::lenientText(*id) : std::nullopt);
    }
    announcement.date = optionalString(object, "date");
    announcement.content = optionalString(object, "content").value_or("");
    announcement.markdown = optionalString(object, "markdown");
    if (announcement.content.size() > maximumTextBytes) throw Invalid();
    if (announcement.markdown && announcement.markdown->size() > maximumTextBytes) throw Invalid();
    if (blank(announcement.body())) throw Invalid();
    return announcement;
}

bool WebsiteAnnouncement::usesHTML() const {
    return !blank(content);
}

const std::string& WebsiteAnnouncement::body() const {
    static const std::string empty;
    if (usesHTML()) return content;
    return markdown ? *markdown : empty;
}

}  // namespace velora

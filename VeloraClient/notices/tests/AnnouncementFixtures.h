#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "VeloraClient/account/WebsiteAnnouncement.h"
#include "platform/json/JsonReader.h"

namespace velora::testing {

// An announcement record as the account reads it.
inline WebsiteAnnouncement announcementFrom(const nlohmann::json& object) {
    return WebsiteAnnouncement::decode(JsonReader::read(object.dump(), JsonSyntax::strict, 4 << 20));
}

// An announcement as a login reply carries it.
inline WebsiteAnnouncement announcement(std::optional<std::string> date, std::string content = "<p>公告</p>",
                                        std::optional<std::string> id = std::nullopt) {
    nlohmann::json object{{"content", content}};
    if (date) object["date"] = *date;
    if (id) object["id"] = *id;
    return announcementFrom(object);
}

}  // namespace velora::testing

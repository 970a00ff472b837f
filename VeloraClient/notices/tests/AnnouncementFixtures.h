#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "VeloraClient/account/WebsiteAnnouncement.h"

namespace velora::testing {

// An announcement as a login reply carries it.
inline WebsiteAnnouncement announcement(std::optional<std::string> date, std::string content = "<p>公告</p>",
                                        std::optional<std::string> id = std::nullopt) {
    nlohmann::json object{{"content", content}};
    if (date) object["date"] = *date;
    if (id) object["id"] = *id;
    return WebsiteAnnouncement::decode(object);
}

}  // namespace velora::testing

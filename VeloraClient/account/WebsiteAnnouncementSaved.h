#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "VeloraClient/account/WebsiteAnnouncement.h"

namespace velora {

// The latest accepted announcement as the notices keep it (their store's `Saved`): the record, the
// origin of the account service whose reply carried it (the base address of its HTML) and the
// domain-configuration source in force when it arrived. It is the whole body of the cache file
// "Tesmora/website-announcement.json".
class WebsiteAnnouncementSaved {
public:
    WebsiteAnnouncementSaved(WebsiteAnnouncement announcement, std::string baseURL, std::string source);

    // Throws the JSON reader's errors for text that is not a JSON object with the three keys of
    // the right types, WebsiteAnnouncement::Invalid for an unusable announcement, and
    // std::invalid_argument for a baseURL that is not an absolute address.
    static WebsiteAnnouncementSaved decode(std::string_view text);
    // The same for a text of up to `maximumBytes` (escaped texts take up to six bytes a character).
    static WebsiteAnnouncementSaved decode(std::string_view text, std::size_t maximumBytes);
    // One compact JSON object.
    std::string encode() const;

    const WebsiteAnnouncement& announcement() const { return announcement_; }
    const std::string& baseURL() const { return baseURL_; }
    const std::string& source() const { return source_; }

    friend bool operator==(const WebsiteAnnouncementSaved&, const WebsiteAnnouncementSaved&) = default;

private:
    WebsiteAnnouncement announcement_;
    std::string baseURL_;
    std::string source_;
};

}  // namespace velora

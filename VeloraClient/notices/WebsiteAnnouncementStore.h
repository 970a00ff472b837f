#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "VeloraClient/account/WebsiteAnnouncement.h"
#include "VeloraClient/account/WebsiteAnnouncementSaved.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "runtime/Published.h"

namespace velora {

class UserDefaults;

// The newest accepted website announcement with the base address it came with and the source it
// belongs to, kept across runs in a cache file, and per source the publication time up to which
// the user has acknowledged announcements. Main thread only, file work included.
class WebsiteAnnouncementStore {
public:
    using Saved = WebsiteAnnouncementSaved;
    using Recorder = std::function<void(std::string_view event, DiagnosticLog::Fields fields)>;

    struct Settings {
        // Absent: "Tesmora/website-announcement.json" in the user's Application Support folder.
        std::optional<std::filesystem::path> url;
        // Absent: the standard user defaults.
        UserDefaults* defaults = nullptr;
        // Absent: the shared diagnostic log.
        Recorder record;
        std::filesystem::path systemRoot = "/";
    };

    static constexpr std::size_t maximumCacheBytes = 2'097'152;
    static constexpr std::string_view readKeyPrefix = "websiteAnnouncementReadDate.v1.";

    // The process's store, made on first use (loading the cache then) and never destroyed.
    static WebsiteAnnouncementStore& shared();

    // Loads the cache; a missing, oversized, undecodable or foreign-origin cache is ignored.
    explicit WebsiteAnnouncementStore(Settings settings);
    WebsiteAnnouncementStore(const WebsiteAnnouncementStore&) = delete;
    WebsiteAnnouncementStore& operator=(const WebsiteAnnouncementStore&) = delete;

    const Published<std::optional<Saved>>& current() const { return current_; }

    // Absent when refused: a base address that is not a bare origin, or an announcement undated or
    // older than the dated one of the same source already held. Otherwise publishes it, then writes
    // the cache; a failed write is logged and changes nothing of the result.
    std::optional<Saved> accept(const WebsiteAnnouncement& announcement, std::string baseURL, std::string source);

    // Dated and newer than the time acknowledged for its source.
    bool isUnread(const Saved& saved) const;
    // Raises its source's acknowledged time to the publication time; never lowers it.
    void markRead(const Saved& saved);
    // The read key and the publication time: equal for the same source and time, whatever the text.
    std::string identity(const Saved& saved) const;

    const std::filesystem::path& url() const { return url_; }

private:
    static bool validOrigin(std::string_view address);
    static std::string readKey(std::string_view source);
    void persist(const Saved& saved);

    Published<std::optional<Saved>> current_;
    std::filesystem::path url_;
    UserDefaults& defaults_;
    Recorder record_;
};

}  // namespace velora

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VeloraClient/account/WebsiteAnnouncement.h"
#include "VeloraClient/notices/BulletinPanel.h"
#include "VeloraClient/notices/WebsiteAnnouncementStore.h"

namespace velora {

// Puts website announcements on screen: each one that arrives goes to the store, and one that is
// accepted and unread opens a bulletin window, one at a time, with at most one more waiting. The
// window's button acknowledges it (the store marks it read); closed otherwise, it comes back with
// the next login reply that carries it. On request the latest stored one shows again. Main thread.
class WebsiteAnnouncementController : public std::enable_shared_from_this<WebsiteAnnouncementController> {
public:
    using Saved = WebsiteAnnouncementStore::Saved;
    // The domain-configuration source address in force.
    using CurrentSource = std::function<std::string()>;

    // The process's presenter over the shared store, made on first use and never destroyed.
    static WebsiteAnnouncementController& shared();
    static std::shared_ptr<WebsiteAnnouncementController> make(WebsiteAnnouncementStore& store,
                                                               CurrentSource currentSource);

    // Accepts the announcement and shows it, or lets it wait, when it is unread and not on screen.
    void receive(const WebsiteAnnouncement& announcement, std::string baseURL, std::string source);
    // Brings the open window to the front, else shows the stored announcement of the source in force.
    void showLatest();

    BulletinPanel* panel() const { return panel_.get(); }
    const std::optional<Saved>& pending() const { return pending_; }

private:
    WebsiteAnnouncementController(WebsiteAnnouncementStore& store, CurrentSource currentSource);
    void show(const Saved& saved);
    void closed(const Saved& saved, bool acknowledged);
    void afterClose();

    WebsiteAnnouncementStore& store_;
    CurrentSource currentSource_;
    std::shared_ptr<BulletinPanel> panel_;
    std::optional<std::string> displayed_;
    std::optional<Saved> pending_;
};

}  // namespace velora

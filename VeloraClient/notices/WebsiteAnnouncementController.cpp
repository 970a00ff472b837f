/*
 * Passes arriving announcements through the store and shows the unread ones in a single window.
 * receive() either opens the panel through show() or leaves the announcement in pending_; closing
 * the panel leads through closed() to afterClose(), which frees the panel and shows the waiting
 * one. displayed_ holds the identity of the announcement on screen, so that a repeat of it is not
 * queued. panel_ stays set until afterClose() has run, and that decides between showing and
 * waiting.
 */
#include "VeloraClient/notices/WebsiteAnnouncementController.h"

#include <utility>

#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"
#include "runtime/TaskHandle.h"

namespace velora {

WebsiteAnnouncementController& WebsiteAnnouncementController::shared() {
    // The shared_ptr itself is on the heap and never deleted, so no destructor runs at exit. It
    // must be a shared_ptr because weak_from_this() yields nothing without an owner.
    static const auto* const controller = new std::shared_ptr<WebsiteAnnouncementController>(
        make(WebsiteAnnouncementStore::shared(), [] { return DomainConfigurationStore::shared()->sourceURL().get(); }));
    return **controller;
}

std::shared_ptr<WebsiteAnnouncementController> WebsiteAnnouncementController::make(WebsiteAnnouncementStore& store,
                                                                                   CurrentSource currentSource) {
    return std::shared_ptr<WebsiteAnnouncementController>(
        new WebsiteAnnouncementController(store, std::move(currentSource)));
}

WebsiteAnnouncementController::WebsiteAnnouncementController(WebsiteAnnouncementStore& store,
                                                             CurrentSource currentSource)
    : store_(store), currentSource_(std::move(currentSource)) {}

void WebsiteAnnouncementController::receive(const WebsiteAnnouncement& announcement, std::string baseURL,
                                            std::string source) {
    const auto accepted = store_.accept(announcement, std::move(baseURL), std::move(source));
    // Undated announcements are never unread: they show only on request.
    if (!accepted || !store_.isUnread(*accepted)) return;
    // The identity is made of source and publication time, so the same announcement arriving again
    // while its window is open is dropped here.
    if (displayed_ == store_.identity(*accepted)) return;
    if (!panel_) {
        show(*accepted);
    } else {
        // Replaces one that already waits: only the latest arrival is kept.
        pending_ = accepted;
    }
}

void WebsiteAnnouncementController::showLatest() {
    if (panel_) {
        panel_->show();
        return;
    }
    const auto& latest = store_.current().get();
    // An announcement of a source the user has since left is not shown.
    if (latest && latest->source() == currentSource_()) show(*latest);
}

void WebsiteAnnouncementController::show(const Saved& saved) {
    displayed_ = store_.identity(saved);
    const WebsiteAnnouncement& announcement = saved.announcement();
    std::string title = L10n::text("网站公告");
    // The date as it came: neither trimmed nor reformatted.
    if (announcement.date()) title += " · " + *announcement.date();
    // The completion keeps its own copy of the announcement, since the reference may point into
    // the store's current value, which a later accept() replaces. The weak reference avoids a
    // cycle through panel_.
    panel_ = BulletinPanel::make({.title = std::move(title),
                                  .body = announcement.body(),
                                  .primary = L10n::text("我知道了"),
                                  .html = announcement.usesHTML(),
                                  .baseURL = saved.baseURL()},
                                 [weak = weak_from_this(), saved](bool acknowledged) {
                                     if (auto self = weak.lock()) self->closed(saved, acknowledged);
                                 });
    panel_->show();
}

void WebsiteAnnouncementController::closed(const Saved& saved, bool acknowledged) {
    if (acknowledged) store_.markRead(saved);
    // After the close has been handled: an announcement received meanwhile still waits for it.
    spawn(ui::Application::shared().executor(), [weak = weak_from_this()]() -> Task<void> {
        if (auto self = weak.lock()) self->afterClose();
        co_return;
    });
}

void WebsiteAnnouncementController::afterClose() {
    panel_.reset();
    displayed_.reset();
    // Emptied before show(), so the waiting announcement is taken once.
    const auto next = std::exchange(pending_, std::nullopt);
    // Asked again because acknowledging the closed window may have raised the same source's read
    // time up to or past this announcement's.
    if (next && store_.isUnread(*next)) show(*next);
}

}  // namespace velora

#include <mutex>
#include <utility>

#include "platform/desktop/FakeDesktop.h"
#include "platform/ui/Application.h"

namespace velora::desktop {

namespace {
std::mutex sharedLock;
// Until the bus-backed sources exist, the process's are quiet ones: no event, a light scheme.
std::shared_ptr<DesktopEvents>& eventsSlot() {
    static std::shared_ptr<DesktopEvents> slot = std::make_shared<FakeDesktopEvents>();
    return slot;
}
std::shared_ptr<ColorScheme>& schemeSlot() {
    static std::shared_ptr<ColorScheme> slot = std::make_shared<FakeColorScheme>();
    return slot;
}
}  // namespace

DesktopEvents& DesktopEvents::shared() {
    std::lock_guard lock(sharedLock);
    return *eventsSlot();
}
std::shared_ptr<DesktopEvents> DesktopEvents::replaceShared(std::shared_ptr<DesktopEvents> events) {
    std::lock_guard lock(sharedLock);
    return std::exchange(eventsSlot(), std::move(events));
}
ColorScheme& ColorScheme::shared() {
    std::lock_guard lock(sharedLock);
    return *schemeSlot();
}
std::shared_ptr<ColorScheme> ColorScheme::replaceShared(std::shared_ptr<ColorScheme> scheme) {
    std::lock_guard lock(sharedLock);
    return std::exchange(schemeSlot(), std::move(scheme));
}

int screenCount() {
    ui::Application& app = ui::Application::shared();
    return app.toolkitLoaded() ? static_cast<int>(app.screens().size()) : 0;
}

}  // namespace velora::desktop

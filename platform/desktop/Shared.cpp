/*
 * Holds the process-wide event source and colour scheme in two slots that start with the in-memory
 * fakes and are swapped through replaceShared. It also answers the screen count.
 */
#include <utility>

#include "platform/desktop/FakeDesktop.h"
#include "platform/ui/Application.h"
#include "runtime/SharedSlot.h"

namespace velora::desktop {

namespace {
// Quiet until the start-up installs the buses (useDesktopBuses): no event, a light scheme.
SharedSlot<DesktopEvents>& eventsSlot() {
    // Built on first use, so callers do not depend on the order of static initialisation.
    static SharedSlot<DesktopEvents> slot(std::make_shared<FakeDesktopEvents>());
    return slot;
}
SharedSlot<ColorScheme>& schemeSlot() {
    static SharedSlot<ColorScheme> slot(std::make_shared<FakeColorScheme>());
    return slot;
}
}  // namespace

DesktopEvents& DesktopEvents::shared() {
    // The returned reference keeps nothing alive, so do not hold it across a replaceShared.
    return *eventsSlot().get();
}
std::shared_ptr<DesktopEvents> DesktopEvents::replaceShared(std::shared_ptr<DesktopEvents> events) {
    return eventsSlot().replace(std::move(events));
}
ColorScheme& ColorScheme::shared() {
    return *schemeSlot().get();
}
std::shared_ptr<ColorScheme> ColorScheme::replaceShared(std::shared_ptr<ColorScheme> scheme) {
    return schemeSlot().replace(std::move(scheme));
}

int screenCount() {
    ui::Application& app = ui::Application::shared();
    return app.toolkitLoaded() ? static_cast<int>(app.screens().size()) : 0;
}

}  // namespace velora::desktop

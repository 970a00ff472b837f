#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "runtime/Subscription.h"

namespace velora::desktop {

// The reasons recorded when the desktop changed under the status item, by the names the platform
// notifications carry (plus the tray host's own).
namespace Reason {
inline constexpr std::string_view screenParameters = "NSApplicationDidChangeScreenParametersNotification";
inline constexpr std::string_view didWake = "NSWorkspaceDidWakeNotification";
inline constexpr std::string_view screensDidWake = "NSWorkspaceScreensDidWakeNotification";
inline constexpr std::string_view sessionDidBecomeActive = "NSWorkspaceSessionDidBecomeActiveNotification";
inline constexpr std::string_view trayHostChanged = "StatusNotifierWatcherChanged";
}  // namespace Reason

// Wake, screen and session changes. Observers run on the main executor.
class DesktopEvents {
public:
    virtual ~DesktopEvents() = default;
    // The process's source (the buses' signals unless a test replaced it).
    static DesktopEvents& shared();
    static std::shared_ptr<DesktopEvents> replaceShared(std::shared_ptr<DesktopEvents> events);

    virtual Subscription subscribe(std::function<void(std::string_view reason)> observer) = 0;
};

// The light or dark appearance the desktop asks for.
class ColorScheme {
public:
    virtual ~ColorScheme() = default;
    static ColorScheme& shared();
    static std::shared_ptr<ColorScheme> replaceShared(std::shared_ptr<ColorScheme> scheme);

    virtual bool prefersDark() const = 0;
    // Called on a change of `prefersDark` (new values only).
    virtual Subscription observe(std::function<void()> observer) = 0;
};

// GDK's monitors once the toolkit is running, else 0 (no display connection is made for a count).
int screenCount();

}  // namespace velora::desktop

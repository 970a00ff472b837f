#pragma once

#include <memory>

#include "platform/desktop/DesktopEvents.h"
#include "runtime/MainExecutor.h"

using GDBusConnection = struct _GDBusConnection;

namespace velora::desktop {

// The desktop's events from its buses, posted to `executor`:
// - system bus: logind's PrepareForSleep(false) (woke), the caller's session turning Active;
// - session bus: a screen saver's ActiveChanged(false) (freedesktop's or GNOME's), a new owner of
//   the status-notifier watcher (a panel restart).
// A missing bus (null) only means no events of its kind. Signals count only from the services' own
// names. The connections must dispatch on the executor's thread (the default context's).
std::shared_ptr<DesktopEvents> makeBusDesktopEvents(GDBusConnection* system, GDBusConnection* session,
                                                    MainExecutor& executor);

// The desktop portal's colour scheme ("org.freedesktop.appearance" "color-scheme": 1 dark, 0 and 2
// light), read once at start (asynchronously) and followed through SettingChanged. No portal: light.
std::shared_ptr<ColorScheme> makePortalColorScheme(GDBusConnection* session, MainExecutor& executor);

// Installs both on the process's own buses as the shared instances (the product's start-up).
void useDesktopBuses(MainExecutor& executor);

}  // namespace velora::desktop

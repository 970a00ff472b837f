#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace velora::statusitem {

// The process name (its /proc "comm", at most 15 bytes) of the peer that owns `uniqueName` on the
// bus, asked of the bus asynchronously: `done` runs on the default GLib context with the name, or
// with "" when the bus or /proc does not tell (a peer on another machine or in another PID
// namespace), unless `alive` has expired by then.
void busPeerProcessName(GDBusConnection* bus, const std::string& uniqueName, std::weak_ptr<bool> alive,
                        std::function<void(const std::string& name)> done);

}  // namespace velora::statusitem

#pragma once

#include <optional>

#include "platform/plist/PlistValue.h"

// The proxies that the user this process runs as has set in their desktop, read directly, as a
// proxies dictionary: KDE's when the session is KDE's and it has its file, else GNOME's when its
// settings are installed, else KDE's when its file is there. nullopt when the user has neither.
namespace velora::desktopproxy::EffectiveProxies {

std::optional<plist::PlistDict> read();

}  // namespace velora::desktopproxy::EffectiveProxies

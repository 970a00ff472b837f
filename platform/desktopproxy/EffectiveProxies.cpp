/*
 * Picks the desktop proxy store that applies to the user and translates its settings into a
 * proxies dictionary. A store that yields nothing lets the next one answer.
 */
#include "platform/desktopproxy/EffectiveProxies.h"

#include <cstdlib>
#include <string_view>

#include "platform/desktopproxy/GnomeProxyStore.h"
#include "platform/desktopproxy/KdeProxyStore.h"
#include "platform/desktopproxy/ProxyTranslation.h"

namespace velora::desktopproxy::EffectiveProxies {

std::optional<plist::PlistDict> read() {
    const KdeProxyStore kde = KdeProxyStore::ofCurrentUser();
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // The variable can list several names separated by colons, so KDE is looked for anywhere in
    // it.
    const bool kdeSession = desktop && std::string_view(desktop).find("KDE") != std::string_view::npos;
    if (kdeSession && kde.present()) {
        if (auto settings = kde.read()) return ProxyTranslation::toProxies(*settings);
    }
    if (auto settings = GnomeProxyStore::read()) return ProxyTranslation::toProxies(*settings);
    // Outside a KDE session, KDE's file counts only when GNOME's settings cannot be read.
    if (auto settings = kde.read()) return ProxyTranslation::toProxies(*settings);
    return std::nullopt;
}

}  // namespace velora::desktopproxy::EffectiveProxies

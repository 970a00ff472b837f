/*
 * Describes the GNOME and KDE proxy stores as two tables of keys, values and functions, so that a
 * caller can handle either without knowing which it has. all() and named() find a table. same()
 * compares single values by the store's rule for absent keys, while proxiesOf() and
 * valuesOfProxies() translate between the store's own keys and the shared proxies dictionary, with
 * DesktopProxySettings as the step between.
 */
#include "platform/desktopproxy/ProxyStoreKind.h"

#include <array>
#include <vector>

#include "platform/desktopproxy/GnomeProxyStore.h"
#include "platform/desktopproxy/KdeProxyStore.h"
#include "platform/desktopproxy/ProxyTranslation.h"

namespace velora::desktopproxy {

using plist::PlistDict;
using plist::PlistValue;

const ProxyStoreKind& ProxyStoreKind::gnome() {
    static const std::vector<std::string> switched = {"mode",       "ignore-hosts", "http/host",  "http/port",
                                                      "https/host", "https/port",   "socks/host", "socks/port"};
    // The folder argument is ignored throughout: GnomeProxyStore works on the user this process
    // runs as. With no defaults, same() keeps a key that is not set apart from one set to its
    // default value.
    static const ProxyStoreKind kind{
        .name = "gnome",
        .keys = GnomeProxyStore::keys(),
        .switchedKeys = switched,
        // An FTP proxy would keep FTP away from the core: without one GNOME sends it through SOCKS.
        .forcedValues = {{"ftp/host", ""}},
        .defaults = std::nullopt,
        .settingsOf = ProxyTranslation::fromGnomeValues,
        .valuesOf = ProxyTranslation::toGnomeValues,
        .present = [](const std::filesystem::path&) { return GnomeProxyStore::installed(); },
        .readValues = [](const std::filesystem::path&) { return GnomeProxyStore::readValues(); },
        .writeValues = [](const std::filesystem::path&,
                          const StoreChange& change) { return GnomeProxyStore::writeValues(change); },
        .writesThroughSessionBus = true,
    };
    return kind;
}

const ProxyStoreKind& ProxyStoreKind::kde() {
    static const std::vector<std::string> switched = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy",
                                                      "NoProxyFor"};
    // The folder decides whose file is used, and an empty one counts as no store. Each call makes
    // a new KdeProxyStore, which holds only the path. The defaults are what same() takes an absent
    // key to mean.
    static const ProxyStoreKind kind{
        .name = "kde",
        .keys = KdeProxyStore::keys(),
        .switchedKeys = switched,
        // KDE reads the proxies only in the group (one the switch adds goes again at the restore), and
        // FTP as GNOME does. Reversed, the empty exceptions would send no host through the proxy.
        .forcedValues = {{KdeProxyStore::groupKey, true}, {"ftpProxy", ""}, {"ReversedException", "false"}},
        .defaults = PlistDict{{KdeProxyStore::groupKey, false}, {"ProxyType", "0"}, {"ReversedException", "false"}},
        .settingsOf = ProxyTranslation::fromKdeValues,
        .valuesOf = ProxyTranslation::toKdeValues,
        .present =
            [](const std::filesystem::path& folder) { return !folder.empty() && KdeProxyStore(folder).present(); },
        .readValues = [](const std::filesystem::path& folder) { return KdeProxyStore(folder).readValues(); },
        .writeValues = [](const std::filesystem::path& folder,
                          const StoreChange& change) { return KdeProxyStore(folder).writeValues(change); },
        .writesThroughSessionBus = false,
    };
    return kind;
}

// The span and its pointers refer to function-local statics, so they stay valid after the call.
// GNOME comes before KDE.
std::span<const ProxyStoreKind* const> ProxyStoreKind::all() {
    static const std::array<const ProxyStoreKind*, 2> kinds = {&gnome(), &kde()};
    return kinds;
}

// The match is exact, case included; an unknown name gives nullptr, which the caller must check.
const ProxyStoreKind* ProxyStoreKind::named(std::string_view name) {
    for (const auto* kind : all()) {
        if (kind->name == name) return kind;
    }
    return nullptr;
}

bool ProxyStoreKind::same(const std::string& key, const PlistValue* a, const PlistValue* b) const {
    // A null pointer means the key is absent. Without defaults, two present values are compared by
    // content; otherwise the pointers are compared, which is true only when both are null.
    if (!defaults) return a && b ? *a == *b : a == b;
    auto valueOf = [&](const PlistValue* held) {
        if (held) return *held;
        auto found = defaults->find(key);
        // A key without a listed default counts as the empty string. For KDE, an absent
        // "ProxyType" thus equals "0", and an absent "httpProxy" equals "".
        return found == defaults->end() ? PlistValue("") : found->second;
    };
    return valueOf(a) == valueOf(b);
}

PlistDict ProxyStoreKind::proxiesOf(const PlistDict& values) const {
    return ProxyTranslation::toProxies(settingsOf(values));
}

// The reverse of proxiesOf(). The forcedValues are not merged in here.
PlistDict ProxyStoreKind::valuesOfProxies(const PlistDict& proxies) const {
    return valuesOf(ProxyTranslation::toSettings(proxies));
}

}  // namespace velora::desktopproxy

#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktopproxy/DesktopProxySettings.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/plist/PlistValue.h"

namespace velora::desktopproxy {

// What one kind of desktop proxy store is, all of it here: its name, its keys, what a switch to the
// core changes in it, what it reads for a key it does not hold, how its values stand for a proxies
// dictionary, and how a user's store is found, read and written. One description per kind, made
// once (ProxyStoreKind.cpp) and passed by reference; everything else that acts on a store reads it.
struct ProxyStoreKind {
    // Also the network service id of the store, and how the helper names it to the store tool.
    std::string_view name;
    // Every key of the store this system reads or changes, in the store's own spelling.
    std::span<const std::string> keys;
    // The keys whose values follow from the proxies dictionary's switch (the automatic
    // configuration's address is not among them: the switch keeps it).
    std::span<const std::string> switchedKeys;
    // Values the switch sets besides those, where the store holds another (an FTP proxy that would
    // keep FTP away from the core; for KDE, exceptions no longer reversed and the group there).
    plist::PlistDict forcedValues;
    // What a key the store does not hold reads as, keys not named reading as empty text, for a store
    // that cannot tell an unset key from one set to that value (a file). nullopt for one that can
    // (dconf): there an unset key differs from every set value, and a forced value needs writing only
    // over a held one, since what is forced is already its schema's default.
    std::optional<plist::PlistDict> defaults;

    // The store's values as settings and back (ProxyTranslation).
    DesktopProxySettings (*settingsOf)(const plist::PlistDict& values);
    plist::PlistDict (*valuesOf)(const DesktopProxySettings& settings);

    // Whether the store is there for the user whose configuration folder this is (empty: not
    // known), seen without starting anything and without reading the user's files.
    bool (*present)(const std::filesystem::path& configFolder);
    // The keys the user has set, read as that user; nullopt when the store cannot be read.
    std::optional<plist::PlistDict> (*readValues)(const std::filesystem::path& configFolder);
    // Applies a change as that user; false when the store did not take it whole.
    bool (*writeValues)(const std::filesystem::path& configFolder, const StoreChange& change);
    // Whether a write goes through the user's session bus (dconf's service): without one, the
    // writer brings a bus of its own.
    bool writesThroughSessionBus;

    // Whether two values of a key (nullptr: not held) are the same to the store.
    bool same(const std::string& key, const plist::PlistValue* a, const plist::PlistValue* b) const;

    // The store's values as a proxies dictionary, and a proxies dictionary as the store's values,
    // every key given.
    plist::PlistDict proxiesOf(const plist::PlistDict& values) const;
    plist::PlistDict valuesOfProxies(const plist::PlistDict& proxies) const;

    // GNOME's settings (GnomeProxyStore) and KDE's kioslaverc (KdeProxyStore).
    static const ProxyStoreKind& gnome();
    static const ProxyStoreKind& kde();
    // Every kind, in a fixed order.
    static std::span<const ProxyStoreKind* const> all();
    // The kind of that name; nullptr for none.
    static const ProxyStoreKind* named(std::string_view name);
};

}  // namespace velora::desktopproxy

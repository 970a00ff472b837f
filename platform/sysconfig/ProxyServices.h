#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"

namespace velora::sysconfig {

// The network services whose proxies the system proxy switches: each one a desktop proxy store of
// one user ("gnome", "kde"), read and written in the store's own keys (GnomeProxyStore::keys(),
// KdeProxyStore::keys()).
class ProxyServices {
public:
    static constexpr const char* gnome = "gnome";
    static constexpr const char* kde = "kde";

    virtual ~ProxyServices() = default;

    // The stores there now, in a fixed order. Cheap and without a child process, so it can run
    // every few seconds.
    virtual std::vector<std::string> present() const = 0;
    // The keys that are set; none for a store that is gone. nullopt when the store cannot be read.
    virtual std::optional<plist::PlistDict> read(const std::string& id) const = 0;
    // Applies a change (StoreChange::toPlist()). False when the store refuses it or cannot be
    // reached.
    virtual bool write(const std::string& id, const plist::PlistDict& change) const = 0;
};

}  // namespace velora::sysconfig

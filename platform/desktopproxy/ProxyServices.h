#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktopproxy/DescriptorShortage.h"
#include "platform/plist/PlistValue.h"

namespace velora::desktopproxy {

// The network services whose proxies the system proxy switches: each one a desktop proxy store of
// one user, its id the name of its kind (ProxyStoreKind), read and written in the store's own keys.
// A read or write that cannot be made for want of a file descriptor throws DescriptorShortage
// before anything of it has run, so the same call may simply be made again later.
class ProxyServices {
public:
    virtual ~ProxyServices() = default;

    // The stores there now, in a fixed order. Cheap and without a child process, so it can run
    // every few seconds.
    virtual std::vector<std::string> present() const = 0;
    // The keys that are set; none for a store that is gone. nullopt when the store cannot be read.
    virtual std::optional<plist::PlistDict> read(const std::string& id) const = 0;
    // The keys among `keys` that are set, as read() gives them, in an answer that never passes
    // StoreToolProtocol::maximumAnswerBytes: where the values would, the largest stand as
    // StoreToolProtocol::oversized() until they fit. What a restore reads: only the keys it
    // switched, whatever another key has grown to since. nullopt when the store cannot be read.
    virtual std::optional<plist::PlistDict> readKeys(const std::string& id,
                                                     const std::vector<std::string>& keys) const = 0;

    // Applies a change (StoreChange::toPlist()) and answers the keys that the store did not take,
    // none when it took them all; a key one store refuses keeps no other from being written.
    // nullopt when how it ended is not known (the store's tool failed or ran out of time): any part
    // of the change may have been written, or may still be.
    virtual std::optional<std::vector<std::string>> write(const std::string& id,
                                                          const plist::PlistDict& change) const = 0;
};

}  // namespace velora::desktopproxy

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

    // What a store's read may answer, and what a change sent to it may be: far above what any user
    // sets (an ignore-hosts list of 30,000 names), and every change made from an answer fits, since
    // it holds at most the answer's values, one level deeper in the XML (a tab more on each line),
    // and a few key names.
    static constexpr std::size_t maximumAnswerBytes = 1024 * 1024;
    static constexpr std::size_t maximumChangeBytes = 2 * maximumAnswerBytes;

    virtual ~ProxyServices() = default;

    // The stores there now, in a fixed order. Cheap and without a child process, so it can run
    // every few seconds.
    virtual std::vector<std::string> present() const = 0;
    // The keys that are set; none for a store that is gone. nullopt when the store cannot be read.
    virtual std::optional<plist::PlistDict> read(const std::string& id) const = 0;
    // Applies a change (StoreChange::toPlist()) and answers the keys that the store did not take,
    // none when it took them all; a key one store refuses keeps no other from being written.
    // nullopt when how it ended is not known (the store's tool failed or ran out of time): any part
    // of the change may have been written, or may still be.
    virtual std::optional<std::vector<std::string>> write(const std::string& id,
                                                          const plist::PlistDict& change) const = 0;
};

}  // namespace velora::sysconfig

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"

namespace velora::desktopproxy {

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
    // The keys among `keys` that are set, as read() gives them, in an answer that never passes
    // maximumAnswerBytes: where the values would, the largest stand as oversized() until they fit.
    // What a restore reads: only the keys it switched, whatever another key has grown to since.
    // nullopt when the store cannot be read.
    virtual std::optional<plist::PlistDict> readKeys(const std::string& id,
                                                     const std::vector<std::string>& keys) const = 0;

    // Stands for a value too large for an answer. No value of a store has this shape, so it is never
    // equal to one that was switched or held before.
    static plist::PlistValue oversized();
    // The key names an array of strings holds, as a read of some keys is asked and a write answers;
    // nullopt for anything else.
    static std::optional<std::vector<std::string>> keyNames(const plist::PlistValue& value);
    // `values` cut down to `keys`, each value too large for an answer of `cap` bytes (as an XML
    // property list) standing as oversized(), the largest first, until the answer fits.
    static plist::PlistDict answerOf(const plist::PlistDict& values, const std::vector<std::string>& keys,
                                     std::size_t cap = maximumAnswerBytes);

    // Applies a change (StoreChange::toPlist()) and answers the keys that the store did not take,
    // none when it took them all; a key one store refuses keeps no other from being written.
    // nullopt when how it ended is not known (the store's tool failed or ran out of time): any part
    // of the change may have been written, or may still be.
    virtual std::optional<std::vector<std::string>> write(const std::string& id,
                                                          const plist::PlistDict& change) const = 0;
};

}  // namespace velora::desktopproxy

#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/plist/PlistValue.h"

namespace velora::sysconfig {

class StoreSession;

// The dynamic configuration store: one file per key, holding the value as a binary property list,
// in a folder below the system root's run folder. Root writes; everyone reads (folders 0755,
// files 0644). Keys of a session that uses session keys live in a folder of their own and are
// held by their writer with an exclusive flock, so they vanish for readers when the writer ends,
// also when it dies without cleaning up.
class DynamicStore {
public:
    explicit DynamicStore(std::filesystem::path systemRoot);

    // A writing session; nullopt when the store's folders cannot be made.
    std::optional<StoreSession> openSession(std::string name, bool useSessionKeys) const;

    // The value stored under the key by any process, or nullopt. A session key whose writer has
    // ended is absent.
    std::optional<plist::PlistValue> copyValue(const std::string& key) const;

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& sessionFolder() const { return sessionFolder_; }

    // The file name of a key: bytes outside [A-Za-z0-9_-] written as %XX; nullopt when too long.
    static std::optional<std::string> fileName(const std::string& key);

private:
    std::filesystem::path folder_;
    std::filesystem::path sessionFolder_;
};

}  // namespace velora::sysconfig

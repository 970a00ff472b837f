#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysconfig/ProxyServices.h"
#include "platform/sysconfig/StoreChange.h"

namespace velora::testing {

// Proxy stores held in memory, in id order: each one there or not, with its values (GNOME's keys).
// A store that is not there reads as empty, as a removed kioslaverc does. Writes apply a change
// ({"set", "reset"}) key by key. Counts what is asked of it, so a test sees when a pass looked and
// what it read or wrote, and can make reading or writing fail as a store tool that fails or times
// out does.
class FakeProxyServices : public sysconfig::ProxyServices {
public:
    std::vector<std::string> present() const override {
        std::lock_guard guard(lock_);
        ++looks;
        std::vector<std::string> ids;
        for (const auto& [id, store] : stores_) {
            if (store.present) ids.push_back(id);
        }
        return ids;
    }

    std::optional<plist::PlistDict> read(const std::string& id) const override {
        std::lock_guard guard(lock_);
        ++reads;
        auto found = stores_.find(id);
        if (failReads) return std::nullopt;
        if (found == stores_.end() || !found->second.present) return plist::PlistDict{};
        return found->second.proxies;
    }

    bool write(const std::string& id, const plist::PlistDict& changes) const override {
        std::lock_guard guard(lock_);
        ++writes;
        auto found = stores_.find(id);
        auto change = sysconfig::StoreChange::fromPlist(changes);
        if (failWrites || !change || found == stores_.end() || !found->second.present) return false;
        for (const auto& [key, value] : change->set) found->second.proxies[key] = value;
        for (const auto& key : change->reset) found->second.proxies.erase(key);
        return true;
    }

    void set(const std::string& id, bool present, plist::PlistDict proxies = {}) {
        std::lock_guard guard(lock_);
        stores_[id] = Store{present, std::move(proxies)};
    }
    void remove(const std::string& id) {
        std::lock_guard guard(lock_);
        stores_.erase(id);
    }
    // The store's dictionary, whether it is there or not; nullopt for a store never set.
    std::optional<plist::PlistDict> proxiesOf(const std::string& id) const {
        std::lock_guard guard(lock_);
        auto found = stores_.find(id);
        if (found == stores_.end()) return std::nullopt;
        return found->second.proxies;
    }
    // Everything held, to compare before and after.
    plist::PlistDict snapshot() const {
        std::lock_guard guard(lock_);
        plist::PlistDict all;
        for (const auto& [id, store] : stores_)
            all[id] = plist::PlistDict{{"present", store.present}, {"proxies", store.proxies}};
        return all;
    }

    mutable std::atomic<int> looks = 0;
    mutable std::atomic<int> reads = 0;
    mutable std::atomic<int> writes = 0;
    std::atomic<bool> failReads = false;
    std::atomic<bool> failWrites = false;

private:
    struct Store {
        bool present = false;
        plist::PlistDict proxies;
    };
    mutable std::mutex lock_;
    mutable std::map<std::string, Store> stores_;
};

}  // namespace velora::testing

#pragma once

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/desktopproxy/ProxyServices.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/desktopproxy/StoreToolProtocol.h"
#include "platform/plist/PlistCodec.h"

namespace velora::testing {

// Proxy stores held in memory, in id order: each one there or not, with its values (GNOME's keys).
// A store that is not there reads as empty, as a removed kioslaverc does. Writes apply a change
// ({"set", "reset"}) key by key. Counts what is asked of it, so a test sees when a pass looked and
// what it read or wrote, and can make reading or writing fail as a store tool that fails or times
// out does, or throw, make a store refuse some keys, or hold a write that ended without an answer until the
// store's next write, as dconf's service holds one it has not yet stored. A number of calls of one
// kind may run out of descriptors, as the store tool's start does when the helper has none to spare.
class FakeProxyServices : public desktopproxy::ProxyServices {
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
        ++reads;
        takeShortage(shortReads);
        auto values = stored(id);
        if (values && answerCap != noCap && plist::toXml(*values).size() > answerCap) return std::nullopt;
        return values;
    }

    // As the store tool answers: a whole read fails past the answer cap (answerCap, which tests may
    // lower), a read of some keys cuts the largest values down to fit it. An answer that still does
    // not fit fails, as the helper takes none past the cap.
    std::optional<plist::PlistDict> readKeys(const std::string& id,
                                             const std::vector<std::string>& keys) const override {
        ++keyReads;
        auto values = stored(id);
        if (!values) return std::nullopt;
        auto answer = desktopproxy::StoreToolProtocol::answerOf(*values, keys, answerCap);
        if (answerCap != noCap && plist::toXml(answer).size() > answerCap) return std::nullopt;
        return answer;
    }

    std::optional<std::vector<std::string>> write(const std::string& id,
                                                  const plist::PlistDict& changes) const override {
        std::lock_guard guard(lock_);
        ++writes;
        takeShortage(shortWrites);
        auto found = stores_.find(id);
        auto change = desktopproxy::StoreChange::fromPlist(changes);
        if (lacking_.contains(id)) throw desktopproxy::DescriptorShortage();
        if (failWrites || unreachable_.contains(id) || !change || found == stores_.end() || !found->second.present)
            return std::nullopt;
        landHeld(id);
        if (holdNextWrite.exchange(false)) {
            held_.emplace_back(id, *change);
            return std::nullopt;
        }
        std::vector<std::string> unwritten;
        for (const auto& [key, value] : change->set) {
            if (refused_.contains(id + "/" + key))
                unwritten.push_back(key);
            else
                found->second.proxies[key] = value;
        }
        for (const auto& key : change->reset) {
            if (refused_.contains(id + "/" + key))
                unwritten.push_back(key);
            else
                found->second.proxies.erase(key);
        }
        return unwritten;
    }

    // Reading or writing the store fails, as a store tool fails whose user's bus is gone.
    void unreachable(const std::string& id, bool gone) { mark(unreachable_, id, gone); }
    // Reading the store throws, as a call that runs out of memory or threads does.
    void throwOnRead(const std::string& id, bool throws) { mark(throwing_, id, throws); }
    // Every call for the store throws DescriptorShortage, having done nothing.
    void shortOfDescriptors(const std::string& id, bool lacking) { mark(lacking_, id, lacking); }
    // The store refuses to write the key, and takes every other one.
    void refuse(const std::string& id, const std::string& key) {
        std::lock_guard guard(lock_);
        refused_.insert(id + "/" + key);
    }
    void accept(const std::string& id, const std::string& key) {
        std::lock_guard guard(lock_);
        refused_.erase(id + "/" + key);
    }
    // What the store still holds lands now.
    void landHeldWrites() {
        std::lock_guard guard(lock_);
        for (const auto& [id, store] : stores_) landHeld(id);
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
    mutable std::atomic<int> keyReads = 0;
    static constexpr std::size_t noCap = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> answerCap = desktopproxy::StoreToolProtocol::maximumAnswerBytes;
    std::atomic<bool> failReads = false;
    std::atomic<bool> failWrites = false;
    // So many of the next reads or writes throw DescriptorShortage, having done nothing.
    mutable std::atomic<int> shortReads = 0;
    mutable std::atomic<int> shortWrites = 0;
    // The next write ends without an answer, and lands only before the store's next one.
    mutable std::atomic<bool> holdNextWrite = false;

private:
    // Puts `id` in or out of one of the sets of stores that misbehave.
    void mark(std::set<std::string>& stores, const std::string& id, bool in) {
        std::lock_guard guard(lock_);
        if (in)
            stores.insert(id);
        else
            stores.erase(id);
    }

    static void takeShortage(std::atomic<int>& left) {
        for (int now = left; now > 0;)
            if (left.compare_exchange_weak(now, now - 1)) throw desktopproxy::DescriptorShortage();
    }

    std::optional<plist::PlistDict> stored(const std::string& id) const {
        std::lock_guard guard(lock_);
        auto found = stores_.find(id);
        if (lacking_.contains(id)) throw desktopproxy::DescriptorShortage();
        if (failReads || unreachable_.contains(id)) return std::nullopt;
        if (throwing_.contains(id)) throw std::runtime_error("the store's tool could not be run");
        if (found == stores_.end() || !found->second.present) return plist::PlistDict{};
        return found->second.proxies;
    }

    void landHeld(const std::string& id) const {
        for (auto held = held_.begin(); held != held_.end();) {
            if (held->first != id) {
                ++held;
                continue;
            }
            auto& proxies = stores_[id].proxies;
            for (const auto& [key, value] : held->second.set) proxies[key] = value;
            for (const auto& key : held->second.reset) proxies.erase(key);
            held = held_.erase(held);
        }
    }

    struct Store {
        bool present = false;
        plist::PlistDict proxies;
    };
    mutable std::mutex lock_;
    mutable std::map<std::string, Store> stores_;
    std::set<std::string> refused_;
    std::set<std::string> unreachable_;
    std::set<std::string> throwing_;
    std::set<std::string> lacking_;
    mutable std::vector<std::pair<std::string, desktopproxy::StoreChange>> held_;
};

}  // namespace velora::testing

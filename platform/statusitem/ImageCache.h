#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "platform/statusitem/Image.h"

namespace velora::statusitem {

// Images by key, at most `limit` of them (any one goes when a new key would pass it); a hit
// returns the same object.
template <class Key>
class ImageCache {
public:
    explicit ImageCache(std::size_t limit) : limit_(limit) {}

    std::shared_ptr<const Image> find(const Key& key) const {
        auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : found->second;
    }
    void insert(const Key& key, std::shared_ptr<const Image> image) {
        if (!entries_.contains(key) && entries_.size() >= limit_ && !entries_.empty()) entries_.erase(entries_.begin());
        entries_[key] = std::move(image);
    }
    std::size_t size() const { return entries_.size(); }

private:
    std::size_t limit_;
    std::map<Key, std::shared_ptr<const Image>> entries_;
};

}  // namespace velora::statusitem

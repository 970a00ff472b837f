#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/Subscription.h"

namespace velora {

// An observable property of a store on the main executor (not thread-safe: read, set and observe
// it there). `set` announces the change before it stores it: every observer is called with the new
// value while `get()` still returns the old one. An observer that needs the state after the change
// posts a job or task, which runs once the value is stored. Every `set` emits, equal or not.
//
// A Published must outlive the emission of its own `set`; observers may subscribe and unsubscribe
// freely while it emits (observers added during an emission are first called on the next one).
template <class T>
class Published {
public:
    using Observer = std::function<void(const T& newValue)>;

    Published() = default;
    explicit Published(T initial) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }

    void set(T newValue) {
        // A snapshot, so that observers may subscribe and unsubscribe during the emission; each entry
        // is checked again just before its call.
        std::vector<std::shared_ptr<Entry>> snapshot = observers_->entries;
        for (const auto& entry : snapshot) {
            if (entry->active) entry->observer(newValue);
        }
        value_ = std::move(newValue);
    }

    [[nodiscard]] Subscription subscribe(Observer observer) const {
        auto entry = std::make_shared<Entry>(Entry{std::move(observer), true});
        observers_->entries.push_back(entry);
        std::weak_ptr<Observers> list = observers_;
        std::weak_ptr<Entry> weakEntry = entry;
        return Subscription([list, weakEntry] {
            auto entry = weakEntry.lock();
            if (!entry) return;
            entry->active = false;
            if (auto observers = list.lock()) std::erase(observers->entries, entry);
        });
    }

private:
    struct Entry {
        Observer observer;
        bool active;
    };
    struct Observers {
        std::vector<std::shared_ptr<Entry>> entries;
    };

    T value_{};
    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace velora

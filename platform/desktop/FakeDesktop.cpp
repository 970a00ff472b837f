/*
 * Keeps observers in a map under growing ids and calls them straight from the test's own call,
 * with no executor between. Ending a subscription takes its entry out of the map.
 */
#include "platform/desktop/FakeDesktop.h"

namespace velora::desktop {

namespace {
template <class Map>
Subscription remover(const std::shared_ptr<Map>& observers, int id) {
    // Held weakly, so a subscription that outlives its fake finds no map and does nothing.
    std::weak_ptr<Map> weak = observers;
    return Subscription([weak, id] {
        if (auto map = weak.lock()) map->erase(id);
    });
}
}  // namespace

Subscription FakeDesktopEvents::subscribe(std::function<void(std::string_view)> observer) {
    int id = next_++;
    observers_->emplace(id, std::move(observer));
    return remover(observers_, id);
}

void FakeDesktopEvents::fire(std::string_view reason) {
    auto observers = *observers_;  // an observer may unsubscribe
    for (auto& [id, observer] : observers) {
        // The copy may still hold an observer that an earlier one has just removed; it must not be
        // called.
        if (observers_->contains(id)) observer(reason);
    }
}

Subscription FakeColorScheme::observe(std::function<void()> observer) {
    int id = next_++;
    observers_->emplace(id, std::move(observer));
    return remover(observers_, id);
}

void FakeColorScheme::setPrefersDark(bool dark) {
    if (dark_ == dark) return;
    dark_ = dark;
    auto observers = *observers_;
    for (auto& [id, observer] : observers) {
        if (observers_->contains(id)) observer();
    }
}

}  // namespace velora::desktop

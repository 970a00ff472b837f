/*
 * In-memory forms of the desktop's events and colour scheme, driven by direct calls instead of a
 * bus. Each starts with no observers, and the scheme starts light.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "platform/desktop/DesktopEvents.h"

namespace velora::desktop {

// The test fires reasons.
class FakeDesktopEvents final : public DesktopEvents {
public:
    Subscription subscribe(std::function<void(std::string_view)> observer) override;
    void fire(std::string_view reason);

private:
    // Shared ownership lets subscriptions refer to the map weakly and outlive this object.
    std::shared_ptr<std::map<int, std::function<void(std::string_view)>>> observers_ =
        std::make_shared<std::map<int, std::function<void(std::string_view)>>>();
    // Ids are not reused, so ending an old subscription cannot remove a later observer.
    int next_ = 0;
};

// The test flips the scheme.
class FakeColorScheme final : public ColorScheme {
public:
    bool prefersDark() const override { return dark_; }
    Subscription observe(std::function<void()> observer) override;
    void setPrefersDark(bool dark);

private:
    bool dark_ = false;
    std::shared_ptr<std::map<int, std::function<void()>>> observers_ =
        std::make_shared<std::map<int, std::function<void()>>>();
    int next_ = 0;
};

}  // namespace velora::desktop

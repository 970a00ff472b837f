#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VeloraClient/windows/NoticeCardView.h"
#include "platform/ui/Window.h"
#include "runtime/Clock.h"
#include "runtime/TimerHandle.h"

namespace velora {

// A short-lived card in the top right corner of the screen under the pointer: a failed connection
// or another short outcome, shown for five seconds without taking focus or activating the
// application. The menu-bar application makes one and keeps it; made with std::make_shared.
class ConnectionFailureNotice : public std::enable_shared_from_this<ConnectionFailureNotice> {
public:
    static constexpr Duration duration = std::chrono::seconds(5);

    ConnectionFailureNotice() = default;
    ConnectionFailureNotice(const ConnectionFailureNotice&) = delete;
    ConnectionFailureNotice& operator=(const ConnectionFailureNotice&) = delete;

    // The standard line-failure text in failure styling.
    void show();
    // Shows the card, or refreshes it in place when it is showing: text, styling, place and the
    // five seconds start again.
    void show(const std::string& message, bool success = false);

    // For tests and the toolkit: the panel and card, once the first `show` made them.
    ui::Window* panel() const { return panel_.get(); }
    NoticeCardView* card() const { return card_.get(); }

private:
    void makePanel();
    void dismiss();

    std::shared_ptr<ui::Window> panel_;
    std::shared_ptr<NoticeCardView> card_;
    TimerHandle timer_;
};

}  // namespace velora

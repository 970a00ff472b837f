#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "platform/statusitem/Menu.h"
#include "platform/statusitem/StatusBar.h"

namespace velora {

// Owns the application's one status item and puts a fresh one in its place when the panel has
// let go of it (no button, or a button no panel shows).
class MenuBarStatusItem {
public:
    using Recorder = std::function<void(std::string_view event, DiagnosticLog::Fields fields)>;

    static constexpr std::string_view identifier = "com.tesmora.mac.primary-status-item";

    MenuBarStatusItem(std::shared_ptr<statusitem::Menu> menu, Recorder record);

    statusitem::StatusItem& item() const { return *item_; }
    const std::shared_ptr<statusitem::Menu>& menu() const { return menu_; }

    // Records "menuBar.restore"; true when the item was replaced.
    bool restore(std::string_view reason, bool replacingUnattached = false);

private:
    void configure();

    std::shared_ptr<statusitem::Menu> menu_;
    Recorder record_;
    std::shared_ptr<statusitem::StatusItem> item_;
};

}  // namespace velora

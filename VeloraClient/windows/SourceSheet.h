#pragma once

#include <functional>
#include <string>

#include "platform/ui/Window.h"
#include "runtime/Task.h"

namespace velora {

// The sheet in which the user sets the domain-configuration source address: it hands the confirmed
// address to `onSubmit` (true: done, false or an error: it stays open and shows the failure) and
// calls `onClose` once it has been taken down.
class SourceSheet {
public:
    virtual ~SourceSheet() = default;
    virtual void open(ui::Window& window, const std::string& address) = 0;

    std::function<Task<bool>(std::string address)> onSubmit;
    std::function<void()> onClose;
};

}  // namespace velora

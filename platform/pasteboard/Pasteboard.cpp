#include "platform/pasteboard/Pasteboard.h"

#include <mutex>
#include <utility>

#include "platform/ui/Application.h"

namespace velora::pasteboard {

namespace {

// The clipboard lives in the toolkit: copying needs no window, but it does need the display.
class ToolkitPasteboard final : public Pasteboard {
public:
    void clearContents() override {}
    bool setString(std::string text) override {
        ui::Backend* backend = ui::Application::shared().backendForShowing();
        if (!backend) return false;
        // A manager keeps the text after the program ends, where one runs.
        backend->setClipboardText(std::move(text));
        return true;
    }
};

std::mutex generalLock;
std::shared_ptr<Pasteboard>& generalSlot() {
    static std::shared_ptr<Pasteboard> slot = std::make_shared<ToolkitPasteboard>();
    return slot;
}

}  // namespace

Pasteboard& Pasteboard::general() {
    std::lock_guard lock(generalLock);
    return *generalSlot();
}

std::shared_ptr<Pasteboard> Pasteboard::replaceGeneral(std::shared_ptr<Pasteboard> pasteboard) {
    std::lock_guard lock(generalLock);
    return std::exchange(generalSlot(), std::move(pasteboard));
}

}  // namespace velora::pasteboard

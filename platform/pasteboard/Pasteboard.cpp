#include "platform/pasteboard/Pasteboard.h"

#include <utility>

#include "platform/ui/Application.h"
#include "runtime/SharedSlot.h"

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

SharedSlot<Pasteboard>& generalSlot() {
    static SharedSlot<Pasteboard> slot(std::make_shared<ToolkitPasteboard>());
    return slot;
}

}  // namespace

Pasteboard& Pasteboard::general() {
    return *generalSlot().get();
}

std::shared_ptr<Pasteboard> Pasteboard::replaceGeneral(std::shared_ptr<Pasteboard> pasteboard) {
    return generalSlot().replace(std::move(pasteboard));
}

}  // namespace velora::pasteboard

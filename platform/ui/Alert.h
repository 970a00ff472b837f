#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Window.h"
#include "runtime/ReplyBox.h"
#include "runtime/Task.h"

namespace velora::ui {

// A message with buttons. Buttons answer 1000, 1001, … in the order they were added; the first
// keeps Return. Texts are plain and cut like labels. Main thread only.
class Alert : public std::enable_shared_from_this<Alert> {
public:
    static std::shared_ptr<Alert> make();

    const std::string& messageText() const { return messageText_; }
    void setMessageText(std::string_view text);
    const std::string& informativeText() const { return informativeText_; }
    void setInformativeText(std::string_view text);
    Button& addButton(std::string title);
    const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }
    View* accessoryView() const { return accessory_.get(); }
    void setAccessoryView(std::shared_ptr<View> view) { accessory_ = std::move(view); }

    // Shown on `window` as its sheet, which the window keeps until the answer; `completion` runs once
    // with the answer. Nothing happens when the window already shows a sheet.
    void beginSheet(Window& window, std::function<void(Response)> completion);
    // Application-modal: the awaiting task resumes with the answer; other work goes on meanwhile.
    // Without a toolkit to show it (no display) the answer is `responseCancel` at once.
    Task<Response> runModal();

    bool isShowing() const { return showing_; }
    Window* sheetWindow() const { return sheetParent_.lock().get(); }

    // The answer (a back-end or the test driver); only the first counts.
    void respond(Response response);

private:
    Alert() = default;
    bool present(Window* parent, std::function<void(Response)> completion);
    void detach();

    std::string messageText_;
    std::string informativeText_;
    std::vector<std::shared_ptr<Button>> buttons_;
    std::shared_ptr<View> accessory_;
    std::weak_ptr<Window> sheetParent_;
    std::function<void(Response)> completion_;
    bool showing_ = false;
};

}  // namespace velora::ui

#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/GeometryPrinting.h"
#include "runtime/ManualExecutor.h"

// The user's hands for headless tests. Every action goes where the user's would: a click on a
// hidden, disabled, blocked (its window has a sheet, or is not shown) or scrolled-away control does nothing and
// answers false.
namespace velora::ui::testing {

// Installs a headless back-end and a ManualExecutor as the shared application's, for one test.
class HeadlessApplication {
public:
    HeadlessApplication();
    ~HeadlessApplication();
    HeadlessApplication(const HeadlessApplication&) = delete;
    HeadlessApplication& operator=(const HeadlessApplication&) = delete;

    ManualExecutor& executor() { return executor_; }
    HeadlessBackend& backend() { return *backend_; }
    // Exit statuses asked for through `Application::exitNow`.
    const std::vector<int>& exits() const { return exits_; }

private:
    ManualExecutor executor_;
    std::shared_ptr<HeadlessBackend> backend_;
    std::vector<int> exits_;
};

bool click(Button& button);
// Return, Enter and Escape as the window routes them; what goes on reaches the focused control.
void pressKey(Window& window, Key key);
// Control+`key` in the window: the main menu's shortcut, when it has one.
bool pressShortcut(Window& window, std::string_view key);
// Focuses the field and types: replaces a selected text, else appends. The edit stays open.
bool type(TextField& field, std::string_view text);
// The title bar's close button.
bool closeBox(Window& window);
bool answer(Alert& alert, Response response);

}  // namespace velora::ui::testing

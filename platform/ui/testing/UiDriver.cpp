/*
 * Carries out a test's user actions on the view model, but only where a user could act. Clicks and
 * typing first pass one shared reachability check; shortcuts, keys, the close box and alert
 * answers test the state of their window or alert instead. HeadlessApplication puts its own
 * back-end, executor and exit hook into the shared Application, so it has to live as long as the
 * actions that rely on them.
 */
#include "platform/ui/testing/UiDriver.h"

#include "platform/ui/TextView.h"

namespace velora::ui::testing {

namespace {
// Shown, and its centre in the part of the content the window shows.
bool reachable(const View& view) {
    // The null test comes first because the later checks use the window. Only the centre counts:
    // with x from 0 to 100 shown, a view from 70 to 120 (centre 95) is reachable and one from 90
    // to 130 (centre 110) is not.
    Window* window = view.window();
    if (!window || !window->isVisible() || window->hasAttachedSheet() || view.hiddenOrHasHiddenAncestor()) return false;
    Rect frame = view.frameInWindow();
    Rect shown = window->visibleContentRect();
    return frame.midX() >= shown.minX() && frame.midX() <= shown.maxX() && frame.midY() >= shown.minY() &&
           frame.midY() <= shown.maxY();
}
}  // namespace

HeadlessApplication::HeadlessApplication() : backend_(std::make_shared<HeadlessBackend>()) {
    Application& app = Application::shared();
    app.setBackend(backend_);
    app.setExecutor(executor_);
    // The hook keeps a bare `this`, which is why the destructor clears it before `exits_` goes.
    app.setExitHook([this](int status) { exits_.push_back(status); });
}

HeadlessApplication::~HeadlessApplication() {
    Application& app = Application::shared();
    app.setExitHook(nullptr);
    app.setDelegate(nullptr);
    app.setMainMenu(nullptr);
    app.setBackend(std::make_shared<HeadlessBackend>());
}

bool click(Button& button) {
    if (!reachable(button) || !button.enabled()) return false;
    button.performClick();
    return true;
}

bool pressShortcut(Window& window, std::string_view key) {
    return window.isVisible() && Application::shared().performKeyEquivalent(key);
}

void pressKey(Window& window, Key key) {
    // A key the window consumes stops here. Of the rest only Return and Enter go on to the focused
    // control, and a read-only text view ignores them.
    if (!window.isVisible() || window.routeKey(key)) return;
    View* focus = window.firstResponder();
    if (key != Key::returnKey && key != Key::enter) return;
    if (auto* field = dynamic_cast<TextField*>(focus)) {
        field->userActivated();
    } else if (auto* text = dynamic_cast<TextView*>(focus); text && text->editable()) {
        text->userReplacedText(text->text() + "\n");
    }
}

bool type(TextField& field, std::string_view text) {
    if (!reachable(field) || !field.enabled()) return false;
    Window& window = *field.window();
    if (window.firstResponder() != &field && !window.makeFirstResponder(&field)) return false;
    // Uncommitted editor text comes before the field's stored text, so typing "ab" and then "c"
    // gives "abc" while the edit is still open. With everything selected the base is empty and the
    // new text replaces the old.
    std::string current = field.isSelectingAll() ? std::string() : field.currentEditorText().value_or(field.text());
    field.userReplacedText(current + std::string(text));
    return true;
}

bool closeBox(Window& window) {
    if (!window.isVisible() || !window.style().closable || window.hasAttachedSheet()) return false;
    window.userRequestedClose();
    return true;
}

bool answer(Alert& alert, Response response) {
    if (!alert.isShowing()) return false;
    alert.respond(response);
    return true;
}

}  // namespace velora::ui::testing

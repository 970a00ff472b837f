/*
 * Shows a message with buttons, either as a window's sheet or application-modal, and delivers one
 * answer. Both ways go through present(), which records the state and asks the back-end to show
 * the alert. A button's action or an outside caller then ends it through respond().
 */
#include "platform/ui/Alert.h"

#include "platform/ui/Application.h"
#include "platform/ui/ShownText.h"

namespace velora::ui {

std::shared_ptr<Alert> Alert::make() {
    return std::shared_ptr<Alert>(new Alert());
}

void Alert::setMessageText(std::string_view text) {
    messageText_ = shownText(text);
}
void Alert::setInformativeText(std::string_view text) {
    informativeText_ = shownText(text);
}

Button& Alert::addButton(std::string title) {
    auto button = Button::push(std::move(title));
    // Taken before the button is stored, so the third button answers alertFirstButton + 2.
    Response response = alertFirstButton + static_cast<Response>(buttons_.size());
    if (buttons_.empty()) button->setKeyEquivalent(std::string(returnKeyEquivalent));
    // The alert owns the button and the button owns this action; a strong reference here would
    // keep all of them alive for good.
    button->setOnAction([weak = weak_from_this(), response] {
        if (auto alert = weak.lock()) alert->respond(response);
    });
    buttons_.push_back(button);
    return *button;
}

bool Alert::present(Window* parent, std::function<void(Response)> completion) {
    if (showing_ || (parent && parent->hasAttachedSheet())) return false;
    if (buttons_.empty()) addButton("OK");
    Application& app = Application::shared();
    Backend* backend = app.backendForShowing();
    if (!backend) return false;
    // The state is complete before the back-end is called, and is undone below if it refuses.
    showing_ = true;
    completion_ = std::move(completion);
    if (parent) {
        sheetParent_ = parent->weak_from_this();
        parent->attachedAlert_ = shared_from_this();
    }
    if (!backend->present(*this, parent)) {
        detach();
        completion_ = nullptr;
        return false;
    }
    return true;
}

void Alert::beginSheet(Window& window, std::function<void(Response)> completion) {
    present(&window, std::move(completion));
}

Task<Response> Alert::runModal() {
    ReplyBox<Response> answer;
    auto self = shared_from_this();
    if (!present(nullptr, [answer](Response response) { answer.finish(response); })) co_return responseCancel;
    co_return co_await answer;
}

void Alert::detach() {
    showing_ = false;
    if (auto parent = sheetParent_.lock(); parent && parent->attachedAlert_.get() == this)
        parent->attachedAlert_.reset();
    sheetParent_.reset();
}

void Alert::respond(Response response) {
    if (!showing_) return;
    // detach() may drop the window's reference, possibly the last one, so this keeps the alert
    // alive until the completion has run.
    auto self = shared_from_this();
    detach();
    if (auto completion = std::move(completion_)) completion(response);
}

}  // namespace velora::ui

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Uuid.h"
#include "platform/ui/Button.h"
#include "platform/ui/Constraint.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"
#include "runtime/Task.h"

namespace velora {

// The developer's log viewer: asks for the log's access code, decrypts the diagnostic log off the
// main thread and shows its rows in this window only; closing the window forgets them. Main
// thread only; made with `make` and kept by its owner.
class DiagnosticLogPanel : public ui::WindowDelegate, public std::enable_shared_from_this<DiagnosticLogPanel> {
public:
    // The decryption: the whole log as text, or ReadError / a file error. Blocking; runs on a
    // worker. Defaults to DiagnosticLog::shared().read.
    using Reader = std::function<std::string(std::string_view password)>;

    static std::shared_ptr<DiagnosticLogPanel> make(Reader read = {});

    void show();
    // The button's and the field's action.
    void load();
    void windowWillClose() override;

    ui::Window& window() const { return *window_; }
    ui::TextField& password() const { return *password_; }
    ui::Button& unlock() const { return *unlock_; }
    ui::Label& status() const { return *status_; }
    ui::TextView& text() const { return *text_; }
    ui::ScrollView& scroll() const { return *scroll_; }
    // The layout's constraint table, for checking the frames.
    const std::vector<ui::Constraint>& constraints() const { return constraints_; }

private:
    explicit DiagnosticLogPanel(Reader read);
    void build();
    void layout(ui::Size content);
    Task<void> readAndShow(std::string typed, crypto::Uuid token);

    Reader read_;
    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::TextField> password_;
    std::shared_ptr<ui::Button> unlock_;
    std::shared_ptr<ui::Label> status_;
    std::shared_ptr<ui::TextView> text_;
    crypto::Uuid generation_;
    std::shared_ptr<ui::StackView> row_;
    std::shared_ptr<ui::ScrollView> scroll_;
    std::shared_ptr<ui::StackView> stack_;
    std::vector<ui::Constraint> constraints_;
};

}  // namespace velora

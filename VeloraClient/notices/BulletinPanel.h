#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/notices/AnnouncementHTMLView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Constraint.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"

namespace velora {

// The application's one non-modal notice window: a title, a plain-text or announcement-HTML body
// and one or two buttons. It reports once, when its window closes, whether the primary button
// closed it. In HTML mode the page lies over a plain-text copy of the body, which shows through
// when the page gives up. All texts come translated. Main thread only; its owner keeps it from
// creation until the completion has run.
class BulletinPanel : public ui::WindowDelegate, public std::enable_shared_from_this<BulletinPanel> {
public:
    using Completion = std::function<void(bool acknowledged)>;

    struct Content {
        std::string title;
        std::string body;
        std::string primary;
        // Whether `body` is announcement HTML.
        bool html = false;
        // The base of relative links and images (HTML mode only).
        std::optional<std::string> baseURL;
        // A second button left of the primary one.
        std::optional<std::string> secondary;
    };

    // Builds the whole window, hidden; in HTML mode the page starts loading at once.
    static std::shared_ptr<BulletinPanel> make(Content content, Completion completion);

    // Centres the window, makes it key and front, and activates the application; again while open,
    // it comes to the front again.
    void show();
    // The primary button: acknowledged, then closed.
    void accept();
    // The secondary button: closed.
    void dismiss();
    void windowWillClose() override;

    ui::Window& window() const { return *window_; }
    ui::TextView& textView() const { return *text_; }
    ui::ScrollView& scrollView() const { return *scroll_; }
    ui::StackView& buttonRow() const { return *row_; }
    ui::Button& primaryButton() const { return *primary_; }
    ui::Button* secondaryButton() const { return secondary_.get(); }
    // Present in HTML mode until the window closes or the page gives up.
    AnnouncementHTMLView* htmlView() const { return htmlView_.get(); }
    const std::vector<ui::Constraint>& constraints() const { return constraints_; }

private:
    BulletinPanel(Completion completion);
    void build(Content content);
    void layout(ui::Size content);
    void fallBack();

    std::shared_ptr<ui::Window> window_;
    Completion completion_;
    bool acknowledged_ = false;
    std::shared_ptr<AnnouncementHTMLView> htmlView_;
    std::shared_ptr<ui::TextView> text_;
    std::shared_ptr<ui::ScrollView> scroll_;
    std::shared_ptr<ui::View> container_;
    std::shared_ptr<ui::View> body_;
    std::shared_ptr<ui::Button> primary_;
    std::shared_ptr<ui::Button> secondary_;
    std::shared_ptr<ui::StackView> row_;
    std::vector<ui::Constraint> constraints_;
};

}  // namespace velora

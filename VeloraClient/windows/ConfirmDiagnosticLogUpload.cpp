#include "VeloraClient/windows/ConfirmDiagnosticLogUpload.h"

#include <string>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Button.h"
#include "platform/ui/MainThread.h"

namespace velora {

bool hasSheet(const ui::Window& window, const std::shared_ptr<ui::Alert>& ownAlert) {
    return window.attachedSheet() != nullptr ||
           (ownAlert && ownAlert->isShowing() && ownAlert->sheetWindow() == &window);
}

std::shared_ptr<ui::Alert> confirmDiagnosticLogUpload(ui::Window& window, const std::shared_ptr<ui::Alert>& ownAlert,
                                                      std::function<void()> onConfirm) {
    if (!window.isVisible() || hasSheet(window, ownAlert)) return nullptr;
    auto alert = ui::Alert::make();
    alert->setMessageText(L10n::text("上传日志"));
    alert->setInformativeText(L10n::text("将诊断日志发送给支持团队。"));
    alert->addButton(L10n::text("上传日志"));
    alert->addButton(L10n::text("取消")).setKeyEquivalent(std::string(ui::escapeKeyEquivalent));
    alert->beginSheet(window, [onConfirm = std::move(onConfirm)](ui::Response response) {
        ui::assertMainThread("confirmDiagnosticLogUpload completion");
        if (response == ui::alertFirstButton) onConfirm();
    });
    return alert;
}

}  // namespace velora

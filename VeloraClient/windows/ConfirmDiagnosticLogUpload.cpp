/*
 * Asks for consent before a log upload and reports the answer through a callback; it uploads
 * nothing itself.
 */
#include "VeloraClient/windows/ConfirmDiagnosticLogUpload.h"

#include <string>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/MainThread.h"

namespace velora {

void confirmDiagnosticLogUpload(ui::Window& window, std::function<void()> onConfirm) {
    // Checked before the alert is built; in this case onConfirm is dropped without being called.
    if (!window.isVisible() || window.hasAttachedSheet()) return;
    auto alert = ui::Alert::make();
    alert->setMessageText(L10n::text("上传日志"));
    alert->setInformativeText(L10n::text("将诊断日志发送给支持团队。"));
    // Must be added first: the completion recognises consent by button position, not by title.
    alert->addButton(L10n::text("上传日志"));
    alert->addButton(L10n::text("取消")).setKeyEquivalent(std::string(ui::escapeKeyEquivalent));
    alert->beginSheet(window, [onConfirm = std::move(onConfirm)](ui::Response response) {
        ui::assertMainThread("confirmDiagnosticLogUpload completion");
        if (response == ui::alertFirstButton) onConfirm();
    });
}

}  // namespace velora

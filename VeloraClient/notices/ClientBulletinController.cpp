/*
 * Runs one update check at a time and turns a newer offer into a notice. check() spawns run() on
 * the application's executor; run() awaits the fetcher, compares the offer with the bundle's
 * version, the system version and the processor name, and hands a match to showUpdate(). checking_
 * is held while the check runs and panel_ while the notice is open, and check() refuses to start
 * while either is set.
 */
#include "VeloraClient/notices/ClientBulletinController.h"

#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/bundle/Bundle.h"
#include "platform/system/SystemVersion.h"
#include "platform/ui/Application.h"
#include "platform/workspace/Workspace.h"
#include "runtime/TaskHandle.h"

namespace velora {
namespace {

// The version compared with the offer: "0" when the bundle has none, so any offer is newer.
std::string currentVersion() {
    if (const auto value = bundle::infoValue("CFBundleShortVersionString")) {
        if (const auto* text = value->as<std::string>()) return *text;
    }
    return "0";
}

// Major, minor and patch, the patch always written.
std::string systemVersion() {
    const auto installed = system::SystemVersion::installed();
    return std::to_string(installed.major) + "." + std::to_string(installed.minor) + ".0";
}

}  // namespace

std::shared_ptr<ClientBulletinController> ClientBulletinController::make() {
    ClientBulletinFetcher fetcher;
    // Taken in its own statement before the fetcher is moved: within one call the order of
    // evaluating arguments is unspecified. The returned function holds its own copy of the
    // recorder, so the move does not affect it.
    auto download = fetcher.download();
    return make(std::move(fetcher), std::move(download));
}

std::shared_ptr<ClientBulletinController> ClientBulletinController::make(ClientBulletinFetcher fetcher,
                                                                         ClientBulletinFetcher::Download download) {
    return std::shared_ptr<ClientBulletinController>(
        new ClientBulletinController(std::move(fetcher), std::move(download)));
}

ClientBulletinController::ClientBulletinController(ClientBulletinFetcher fetcher,
                                                   ClientBulletinFetcher::Download download)
    : fetcher_(std::move(fetcher)), download_(std::move(download)) {}

void ClientBulletinController::check(std::optional<std::string> preferredURL) {
    if (checking_ || panel_) return;
    // Set before the task is spawned, so a second call made before the task first runs is refused
    // as well.
    checking_ = true;
    // The strong reference keeps the controller alive until the check ends. shared_from_this()
    // needs an owning shared_ptr, which make() provides.
    spawn(ui::Application::shared().executor(),
          [self = shared_from_this(), preferredURL = std::move(preferredURL)]() -> Task<void> {
              co_await self->run(preferredURL);
          });
}

Task<void> ClientBulletinController::run(std::optional<std::string> preferredURL) {
    std::optional<ClientBulletin> bulletin;
    try {
        // download_ is copied rather than moved, so a later check can use it again.
        bulletin = co_await fetcher_.fetch(std::move(preferredURL), download_);
    } catch (...) {
        // The fetcher has logged its attempts; a failed check stays silent.
    }
    if (bulletin && bulletin->update &&
        bulletin->update->isAvailable(currentVersion(), systemVersion(), architecture)) {
        showUpdate(*bulletin->update);
    }
    // Cleared after showUpdate() has set panel_, with no suspension in between, so no moment is
    // left in which neither guard holds.
    checking_ = false;
}

void ClientBulletinController::showUpdate(const ClientBulletin::Update& update) {
    const auto address = update.download(architecture);
    // An offer without an installer for this processor opens no notice; panel_ stays empty and a
    // later check may run.
    if (!address) return;
    const std::string body =
        L10n::text("发现新版本：", arg(update.version), "\n当前版本：", arg(ClientVersion::display())) + "\n\n" +
        update.notes.value(L10n::isChinese()) + "\n\n" +
        L10n::text("点击后打开默认浏览器下载安装包。下载完成后，请退出客户端并替换旧版本。");
    // The controller owns the panel, so the completion refers back to it only weakly. The address
    // is copied because the local one ends with this function, long before the button is pressed.
    auto completion = [weak = weak_from_this(), address = *address](bool acknowledged) {
        if (acknowledged) workspace::Workspace::shared().openURL(address);
        // Cleared after the close has finished, so a check right after it is still refused.
        spawn(ui::Application::shared().executor(), [weak]() -> Task<void> {
            if (auto self = weak.lock()) self->panel_.reset();
            co_return;
        });
    };
    panel_ = BulletinPanel::make({.title = L10n::text("客户端更新"),
                                  .body = body,
                                  .primary = L10n::text("前往下载"),
                                  .secondary = L10n::text("稍后再说")},
                                 std::move(completion));
    panel_->show();
}

}  // namespace velora

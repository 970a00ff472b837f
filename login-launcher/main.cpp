/*
 * Joins the opening decision to the real bundle and workspace services, which it hands over as two
 * callbacks. A refusal skips the launch but still enters the executor's loop.
 */
#include "login-launcher/LoginLauncher.h"
#include "platform/bundle/Bundle.h"
#include "platform/workspace/Workspace.h"
#include "runtime/GLibExecutor.h"

// Opens the enclosing application at login unless it already runs, then stays idle for the
// session. Every failure is silent.
int main() {
    using namespace velora;
    static GLibExecutor executor;
    const auto application = LoginLauncher::applicationToOpen(
        bundle::mainBundle()->folder(),
        [](const std::filesystem::path& folder) -> std::optional<std::string> {
            // Reads the Info.plist of the examined folder, not the launcher's own.
            const auto identifier = bundle::Bundle(folder).infoValue("CFBundleIdentifier");
            if (!identifier) return std::nullopt;
            // An identifier stored as another kind, such as an integer, counts as none, so the
            // application is not opened.
            if (const auto* text = identifier->as<std::string>()) return *text;
            return std::nullopt;
        },
        [](std::string_view identifier) { return workspace::Workspace::shared().isRunning(identifier); });
    if (application) {
        workspace::Workspace::shared().openApplication(*application,
                                                       {.activates = false,
                                                        .createsNewApplicationInstance = false,
                                                        .arguments = {std::string(LoginLauncher::launchArgument)}});
    }
    executor.run();
    return 0;
}

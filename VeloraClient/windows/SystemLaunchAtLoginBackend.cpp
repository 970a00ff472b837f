/*
 * Reads and changes whether the application starts at login, by one of two mechanisms picked at
 * each call through `usesMainAppService`. Reading and switching on must first pass the
 * installation test on the bundle folder; switching off skips it. The newer mechanism goes by the
 * main-app status, asks the job list only where that status leaves the answer open, and ends a
 * change by retiring an active launcher item. The older one sets the launcher item and then polls
 * the job list until it shows the wanted value. Failures found here are thrown as
 * `LaunchAtLoginError`, while errors of the login item system pass through unchanged.
 */
#include "VeloraClient/windows/SystemLaunchAtLoginBackend.h"

#include <sys/statvfs.h>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/LaunchAtLoginError.h"
#include "platform/bundle/Bundle.h"
#include "platform/loginitems/XdgLoginItemSystem.h"
#include "platform/system/SystemVersion.h"
#include "runtime/CurrentTask.h"
#include "runtime/ReplyBox.h"

namespace velora {

namespace {

// None when the call fails; `installed` then refuses switching on, just as for a read-only volume.
std::optional<bool> statvfsReadOnly(const std::filesystem::path& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
    return (volume.f_flag & ST_RDONLY) != 0;
}

std::filesystem::path runningProgram() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

// A missing value and one that is not a string both count as a mismatch.
bool hasIdentifier(const std::filesystem::path& folder, std::string_view identifier) {
    auto value = bundle::Bundle(folder).infoValue("CFBundleIdentifier");
    const std::string* text = value ? value->as<std::string>() : nullptr;
    return text != nullptr && *text == identifier;
}

}  // namespace

SystemLaunchAtLoginBackend::SystemLaunchAtLoginBackend(Environment environment) : environment_(std::move(environment)) {
    // Must be filled before the default system below, which dereferences it; `installed` and
    // `setEnabled` also rely on it being set.
    if (!environment_.bundleFolder) environment_.bundleFolder = bundle::mainBundle()->folder();
    if (!environment_.volumeIsReadOnly) environment_.volumeIsReadOnly = statvfsReadOnly;
    if (!environment_.usesMainAppService) {
        environment_.usesMainAppService = [] { return system::isAtLeast(mainAppServiceMajorVersion, 0); };
    }
    if (!environment_.system) {
        environment_.system = std::make_shared<loginitems::XdgLoginItemSystem>(loginitems::XdgLoginItemSystem::Settings{
            .autostartFolder = loginitems::XdgLoginItemSystem::defaultAutostartFolder(),
            .executable = runningProgram(),
            .bundleFolder = *environment_.bundleFolder,
            .applicationName = L10n::text("泰摩拉云服务"),
        });
    }
}

bool SystemLaunchAtLoginBackend::installed(bool switchingOn) const {
    const std::filesystem::path& folder = *environment_.bundleFolder;
    // The extension is compared exactly, so "Tesmora.APP" fails, and the bundle is not opened when
    // it differs.
    if (folder.extension() != bundleExtension || !hasIdentifier(folder, bundleIdentifier)) return false;
    if (!switchingOn) return true;
    auto readOnly = environment_.volumeIsReadOnly(folder);
    return readOnly.has_value() && !*readOnly;
}

// An inactive job with the label does not end the search, so one active entry is enough among
// duplicates. Values must be real Booleans: an integer 1 under OnDemand does not activate the job,
// and an integer 1 under Disabled does not switch it off.
bool SystemLaunchAtLoginBackend::legacyEnabled(const std::vector<plist::PlistDict>& jobs) {
    for (const plist::PlistDict& job : jobs) {
        auto label = job.find("Label");
        const std::string* text = label == job.end() ? nullptr : label->second.as<std::string>();
        if (text == nullptr || *text != launcherID) continue;
        auto onDemand = job.find("OnDemand");
        const bool* runs = onDemand == job.end() ? nullptr : onDemand->second.as<bool>();
        auto disabled = job.find("Disabled");
        const bool* off = disabled == job.end() ? nullptr : disabled->second.as<bool>();
        if (runs != nullptr && *runs && !(off != nullptr && *off)) return true;
    }
    return false;
}

// The launcher's answer comes as a callable so that the job list is read only for the two statuses
// that need it.
LaunchAtLoginState SystemLaunchAtLoginBackend::modernState(int status, const std::function<bool()>& legacyEnabled) {
    switch (status) {
        case loginitems::LoginItemSystem::notRegistered:
        case loginitems::LoginItemSystem::notFound:
            return legacyEnabled() ? LaunchAtLoginState::enabled : LaunchAtLoginState::disabled;
        case loginitems::LoginItemSystem::enabled:
            return LaunchAtLoginState::enabled;
        case loginitems::LoginItemSystem::requiresApproval:
            return LaunchAtLoginState::requiresApproval;
        default:
            return LaunchAtLoginState::unavailable;
    }
}

bool SystemLaunchAtLoginBackend::legacyEnabled() const {
    auto jobs = environment_.system->copyUserJobDictionaries();
    if (!jobs) throw LaunchAtLoginError(LaunchAtLoginError::readFailed);
    return legacyEnabled(*jobs);
}

bool SystemLaunchAtLoginBackend::legacyEnabledOrFalse() const {
    try {
        return legacyEnabled();
    } catch (const LaunchAtLoginError&) {
        return false;
    }
}

// An unreadable job list counts as no launcher on the newer mechanism but throws on the older one,
// where it is the sole source.
LaunchAtLoginState SystemLaunchAtLoginBackend::readStatus() {
    if (!installed(false)) throw LaunchAtLoginError(LaunchAtLoginError::installFirst);
    if (environment_.usesMainAppService()) {
        return modernState(environment_.system->mainAppStatus(), [this] { return legacyEnabledOrFalse(); });
    }
    return legacyEnabled() ? LaunchAtLoginState::enabled : LaunchAtLoginState::disabled;
}

Task<void> SystemLaunchAtLoginBackend::setEnabled(bool enabled) {
    using System = loginitems::LoginItemSystem;
    if (enabled && !installed(true)) throw LaunchAtLoginError(LaunchAtLoginError::installFirst);
    // A reference into this object, used again after suspension, so the back-end must outlive the
    // task.
    System& system = *environment_.system;

    if (environment_.usesMainAppService()) {
        int status = system.mainAppStatus();
        if (enabled && status != System::enabled) {
            system.registerMainApp();
        } else if (!enabled && status != System::notRegistered && status != System::notFound) {
            // Completion arrives by callback, possibly on another thread. Awaiting the box holds
            // back the launcher step until then, and a reported error ends the change before that
            // step.
            ReplyBox<void> unregistered;
            system.unregisterMainApp([unregistered](std::exception_ptr error) {
                if (error) {
                    unregistered.fail(error);
                } else {
                    unregistered.finish();
                }
            });
            co_await unregistered;
        }
        // A launcher item left by the older mechanism would start the application a second time.
        if (legacyEnabledOrFalse() && !system.setLoginItemEnabled(launcherID, false)) {
            throw LaunchAtLoginError(LaunchAtLoginError::updateFailed);
        }
        co_return;
    }

    if (enabled && !hasIdentifier(*environment_.bundleFolder / launcherLocation, launcherID)) {
        throw LaunchAtLoginError(LaunchAtLoginError::missingLauncher);
    }
    if (!system.setLoginItemEnabled(launcherID, enabled)) throw LaunchAtLoginError(LaunchAtLoginError::updateFailed);
    for (int attempt = 0; attempt < launcherReads; ++attempt) {
        // Stays empty when the read throws, and an empty value equals neither true nor false, so a
        // failed read just uses up one attempt.
        std::optional<bool> seen;
        try {
            seen = legacyEnabled();
        } catch (const LaunchAtLoginError&) {
        }
        if (seen == enabled) co_return;
        // No sleep follows the last read: five reads have four pauses, 400 ms at most.
        if (attempt + 1 < launcherReads) co_await sleepFor(launcherReadInterval);
    }
    throw LaunchAtLoginError(LaunchAtLoginError::updateFailed);
}

void SystemLaunchAtLoginBackend::openSystemSettings() {
    if (environment_.usesMainAppService()) environment_.system->openSystemSettingsLoginItems();
}

}  // namespace velora

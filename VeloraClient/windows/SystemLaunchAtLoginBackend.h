#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "VeloraClient/windows/LaunchAtLoginBackend.h"
#include "platform/loginitems/LoginItemSystem.h"
#include "platform/plist/PlistValue.h"

namespace velora {

// The one back-end of the application: the application's own login item on systems from 13 on,
// the launcher's item before, and on both the launcher's item switched off when a change leaves
// it behind. Keeps no state: every answer is read from the system.
class SystemLaunchAtLoginBackend final : public LaunchAtLoginBackend {
public:
    static constexpr std::string_view launcherID = "com.tesmora.mac.loginlauncher";
    static constexpr std::string_view bundleExtension = ".app";
    static constexpr std::string_view bundleIdentifier = "com.tesmora.mac";
    static constexpr std::string_view launcherLocation = "Contents/Library/LoginItems/TesmoraLoginLauncher.app";
    static constexpr int mainAppServiceMajorVersion = 13;
    static constexpr int launcherReads = 5;
    static constexpr std::chrono::milliseconds launcherReadInterval{100};

    // What the back-end reads from the running system; every part unset takes the real one.
    struct Environment {
        std::shared_ptr<loginitems::LoginItemSystem> system;
        std::optional<std::filesystem::path> bundleFolder;
        // Whether the volume holding the folder is read-only; none when that cannot be told.
        std::function<std::optional<bool>(const std::filesystem::path&)> volumeIsReadOnly;
        std::function<bool()> usesMainAppService;
    };

    SystemLaunchAtLoginBackend() : SystemLaunchAtLoginBackend(Environment{}) {}
    explicit SystemLaunchAtLoginBackend(Environment environment);

    LaunchAtLoginState readStatus() override;
    Task<void> setEnabled(bool enabled) override;
    void openSystemSettings() override;

    // Whether the launcher is an active login job in the list: the first job labelled with its
    // identifier that runs on demand (the Boolean true) and is not disabled (the Boolean true).
    static bool legacyEnabled(const std::vector<plist::PlistDict>& jobs);
    // The state of a main-app service status; `legacyEnabled` is asked for statuses 0 and 3 only.
    static LaunchAtLoginState modernState(int status, const std::function<bool()>& legacyEnabled);

private:
    // Extension and identifier; switching on also needs a volume known to be writable.
    bool installed(bool switchingOn) const;
    // Throws readFailed when the job list cannot be read.
    bool legacyEnabled() const;
    bool legacyEnabledOrFalse() const;

    Environment environment_;
};

}  // namespace velora

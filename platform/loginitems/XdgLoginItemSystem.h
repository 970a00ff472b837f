#pragma once

#include <filesystem>
#include <string>

#include "platform/loginitems/LoginItemSystem.h"

namespace velora::loginitems {

// Login items as entries of the user's XDG autostart folder: the application's own entry runs
// its program, the launcher's entry the launcher inside the bundle, and the job list is read
// from the folder's entries. Nothing is cached: every answer is read from the folder.
class XdgLoginItemSystem final : public LoginItemSystem {
public:
    static constexpr std::string_view mainEntryName = "com.tesmora.mac.desktop";
    static constexpr std::string_view launcherIdentifier = "com.tesmora.mac.loginlauncher";
    static constexpr std::string_view launcherLocation = "Contents/Library/LoginItems/TesmoraLoginLauncher.app";
    // Larger entries are not ours.
    static constexpr std::size_t maximumEntryBytes = 65'536;

    struct Settings {
        std::filesystem::path autostartFolder;
        // The program the application's own entry starts.
        std::filesystem::path executable;
        // The application folder that holds the launcher.
        std::filesystem::path bundleFolder;
        // The entry's display name.
        std::string applicationName;
    };

    // "autostart" in $XDG_CONFIG_HOME when that is an absolute path, else in ~/.config, below a
    // system root.
    static std::filesystem::path defaultAutostartFolder(const std::filesystem::path& systemRoot = "/");

    explicit XdgLoginItemSystem(Settings settings) : settings_(std::move(settings)) {}

    // 1 when the application's entry is a readable regular file that is not disabled and runs this
    // executable; 0 in every other case (the user's desktop would not start it).
    int mainAppStatus() override;
    // Writes the entry whole (folder 0700 when made, file 0600). A program path that is not UTF-8
    // cannot be written into an entry: std::system_error(EILSEQ).
    void registerMainApp() override;
    // Removes the entry on a worker; a missing entry counts as removed.
    void unregisterMainApp(std::function<void(std::exception_ptr)> completion) override;
    // There is no system page of login items here.
    void openSystemSettingsLoginItems() override {}
    bool setLoginItemEnabled(std::string_view identifier, bool enabled) override;
    // A missing folder holds no jobs; one that is no folder (a link included) or cannot be read
    // gives none.
    std::optional<std::vector<plist::PlistDict>> copyUserJobDictionaries() override;

    std::filesystem::path mainEntryPath() const { return settings_.autostartFolder / mainEntryName; }
    std::filesystem::path launcherEntryPath() const;

private:
    void writeEntry(const std::filesystem::path& path, const std::filesystem::path& program) const;

    Settings settings_;
};

}  // namespace velora::loginitems

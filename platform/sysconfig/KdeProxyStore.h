#pragma once

#include <filesystem>
#include <optional>

#include "platform/sysconfig/DesktopProxySettings.h"

namespace velora::sysconfig {

// KDE's proxy settings: the group [Proxy Settings] of "kioslaverc" in a user's configuration
// folder. KIO reads them again when told so over the session bus.
class KdeProxyStore {
public:
    static constexpr const char* fileName = "kioslaverc";
    static constexpr const char* group = "Proxy Settings";

    explicit KdeProxyStore(std::filesystem::path configFolder);
    // The configuration folder of the user this process runs as (XDG_CONFIG_HOME or ~/.config).
    static KdeProxyStore ofCurrentUser();

    const std::filesystem::path& file() const { return file_; }
    bool present() const;

    // nullopt when the file is absent or cannot be read. ProxyType 1 is "manual", 2 "auto" with the
    // script's address, 3 "auto" without one (discovery); anything else reads as "none".
    std::optional<DesktopProxySettings> read() const;

    // Replaces the group's proxy keys and keeps every other line of the file, then tells KIO to
    // reparse when a session bus is there. The script address is written only when there is one,
    // so discovery keeps an address that was set aside. False when the file cannot be written.
    bool write(const DesktopProxySettings& settings) const;

private:
    std::filesystem::path file_;
};

}  // namespace velora::sysconfig

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"
#include "platform/sysconfig/DesktopProxySettings.h"
#include "platform/sysconfig/StoreChange.h"

namespace velora::sysconfig {

// KDE's proxy settings: the group [Proxy Settings] of "kioslaverc" in a user's configuration
// folder. KIO reads them again when told so over the session bus.
class KdeProxyStore {
public:
    static constexpr const char* fileName = "kioslaverc";
    static constexpr const char* group = "Proxy Settings";

    // The group's keys this system reads or changes. Their values are the bytes after "=" without
    // the blanks around them: a string when they are UTF-8 without NUL, else data.
    static const std::vector<std::string>& keys();

    explicit KdeProxyStore(std::filesystem::path configFolder);
    // The configuration folder of the user this process runs as (XDG_CONFIG_HOME or ~/.config).
    static KdeProxyStore ofCurrentUser();

    const std::filesystem::path& file() const { return file_; }
    bool present() const;

    // The keys the group has; none when there is no file. nullopt when the configuration folder
    // cannot be opened (a home not mounted or not readable: the file may well be there) or the file
    // cannot be read.
    std::optional<plist::PlistDict> readValues() const;

    // The settings the file stands for (ProxyTranslation::fromKdeValues); nullopt when the file is
    // absent or cannot be read.
    std::optional<DesktopProxySettings> read() const;

    // Changes the named keys where they stand and leaves every other byte of the file as it was:
    // a value is replaced within its line, a reset key's line goes, a new key joins the end of the
    // group (a missing group is added at the end of the file). Then KIO is told to reparse when a
    // session bus is there. False, with nothing written, for an unknown key, a value that is not
    // text or data or that holds a line break, or a file that cannot be read or written.
    bool writeValues(const StoreChange& change) const;

private:
    std::filesystem::path file_;
};

}  // namespace velora::sysconfig

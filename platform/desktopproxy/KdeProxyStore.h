#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktopproxy/DesktopProxySettings.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/plist/PlistValue.h"

namespace velora::desktopproxy {

// KDE's proxy settings: the group [Proxy Settings] of "kioslaverc" in a user's configuration
// folder. KIO reads them again when told so over the session bus.
class KdeProxyStore {
public:
    static constexpr const char* fileName = "kioslaverc";
    static constexpr const char* group = "Proxy Settings";

    // The group's keys this system reads or changes. Their values are the bytes after "=" without
    // the blanks around them: a string when they are UTF-8 without NUL, else data.
    static const std::vector<std::string>& keys();
    // Stands for the group itself among the values: true while the file has it. Set, it adds the
    // group when missing; reset, it takes away the group's last occurrence when nothing is left in
    // it (one the switch added goes with the empty line set before it).
    static constexpr const char* groupKey = "[Proxy Settings]";

    explicit KdeProxyStore(std::filesystem::path configFolder);
    // The configuration folder of the user this process runs as (XDG_CONFIG_HOME or ~/.config).
    static KdeProxyStore ofCurrentUser();

    const std::filesystem::path& file() const { return file_; }
    // Something is at the file's name: a regular file, or a link that only the user should follow.
    bool present() const;

    // The keys the group has, each as KDE reads it (the last line that gives it), and groupKey when
    // the group is there; none when there is no file. The file is read through its links, as the
    // user's programs read it. nullopt when the configuration folder cannot be opened (a home not
    // mounted or not readable: the file may well be there), or the file is there but cannot be read
    // (a link that leads nowhere, a file of another user, not a regular file, over 1 MiB).
    std::optional<plist::PlistDict> readValues() const;

    // The settings the file stands for (ProxyTranslation::fromKdeValues); nullopt when the file is
    // absent or cannot be read.
    std::optional<DesktopProxySettings> read() const;

    // Changes the named keys where KDE reads them and leaves every other byte of the file as it
    // was: a value is replaced within its line, a reset key's lines go, a new key joins the end of
    // the group (a missing group is added at the end of the file). A linked file is written where
    // the link leads, and the link stays. Then KIO is told to reparse when a session bus is there.
    // False, with nothing written, for an unknown key, a value that is not text or data or that a
    // read would not give back (a line break, blanks at either end), a file that cannot be read or
    // written, or one that would grow past what a read takes.
    bool writeValues(const StoreChange& change) const;

private:
    std::filesystem::path file_;
};

}  // namespace velora::desktopproxy

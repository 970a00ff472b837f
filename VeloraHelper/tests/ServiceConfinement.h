#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velora::testing {

// The privileges the installed service unit leaves the helper: its capability bounding set and
// whether it may gain privileges. The end-to-end tests run the daemon under the same, read from the
// unit the installation script wrote, so a privilege the unit takes away that some path needs fails
// a test.
struct ServiceConfinement {
    // Lower-case names without the "cap_" prefix, as setpriv takes them ("net_admin").
    std::vector<std::string> capabilities;
    bool noNewPrivileges = false;

    // Throws when the unit cannot be read, names no bounding set, or writes one in a form this
    // reader does not follow (an inverted "~" list).
    static ServiceConfinement ofUnit(const std::filesystem::path& unit);

    // The program that runs another confined so, and its options up to that other's path.
    static constexpr const char* launcher = "/usr/bin/setpriv";
    std::vector<std::string> launcherOptions() const;
};

}  // namespace velora::testing

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velora::testing {

// The privileges and limits the installed service unit leaves the helper: its capability bounding
// set, whether it may gain privileges, its descriptor limits. The end-to-end tests run the daemon
// under the same, read from the unit the installation script wrote, so a privilege the unit takes
// away that some path needs fails a test, and the core inherits what it would under the unit.
struct ServiceConfinement {
    // Lower-case names without the "cap_" prefix, as setpriv takes them ("net_admin").
    std::vector<std::string> capabilities;
    bool noNewPrivileges = false;
    // LimitNOFILE's soft and hard limits ("soft:hard", or one value for both).
    std::uint64_t softDescriptors = 0;
    std::uint64_t hardDescriptors = 0;
    // How the service manager ends the rest of the unit's group ("mixed", "control-group", ...).
    std::string killMode = "control-group";

    // Throws when the unit cannot be read, names no bounding set or descriptor limit, or writes one
    // in a form this reader does not follow (an inverted "~" list, "infinity").
    static ServiceConfinement ofUnit(const std::filesystem::path& unit);

    // The hard descriptor limit a daemon launched here gets: the unit's, or this process's own hard
    // limit where that is lower (without CAP_SYS_RESOURCE no limit rises above it).
    std::uint64_t launchedHardDescriptors() const;

    // The program that runs another confined so (prlimit, then setpriv), and its options up to that
    // other's path.
    static constexpr const char* launcher = "/usr/bin/prlimit";
    std::vector<std::string> launcherOptions() const;
};

}  // namespace velora::testing

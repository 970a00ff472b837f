/*
 * Reads a service unit's text line by line into a ServiceConfinement, then turns that into the
 * command-line options that start another program under the same bounds. Parsing is strict: a
 * descriptor limit or capability list it can't carry over exactly throws, as does one that is
 * absent. The hard descriptor limit is lowered to this process's own only when the options are
 * built, so the parsed fields keep the unit's values.
 */
#include "VeloraHelper/tests/ServiceConfinement.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velora::testing {

namespace {

// The value of a "Key=value" line, or nothing.
bool valueOf(const std::string& line, const std::string& key, std::string& value) {
    // The "=" is part of the match, so a longer key that merely begins with this one doesn't
    // count.
    if (!line.starts_with(key + "=")) return false;
    value = line.substr(key.size() + 1);
    return true;
}

// A limit in digits ("infinity" and units are not followed here).
std::uint64_t limitOf(const std::string& text, const std::string& line) {
    // std::stoull alone would take "8k" as 8 and wrap "-1" to a huge number, so anything but
    // digits is refused first.
    if (text.empty() || !std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; }))
        throw std::runtime_error("a descriptor limit this reader does not follow: " + line);
    return std::stoull(text);
}

}  // namespace

ServiceConfinement ServiceConfinement::ofUnit(const std::filesystem::path& unit) {
    std::ifstream in(unit);
    if (!in) throw std::runtime_error("no service unit at " + unit.string());
    ServiceConfinement confinement;
    bool bounded = false;
    std::string value;
    for (std::string line; std::getline(in, line);) {
        if (valueOf(line, "LimitNOFILE", value)) {
            // "1024:524288" gives soft 1024 and hard 524288; "4096" has no colon and gives 4096
            // for both. A later line replaces an earlier one.
            const auto colon = value.find(':');
            confinement.softDescriptors = limitOf(value.substr(0, colon), line);
            confinement.hardDescriptors =
                colon == std::string::npos ? confinement.softDescriptors : limitOf(value.substr(colon + 1), line);
        } else if (valueOf(line, "KillMode", value)) {
            confinement.killMode = value;
        } else if (valueOf(line, "NoNewPrivileges", value)) {
            confinement.noNewPrivileges = value == "yes" || value == "true" || value == "1";
        } else if (valueOf(line, "CapabilityBoundingSet", value)) {
            if (value.starts_with("~")) throw std::runtime_error("an inverted bounding set: " + line);
            // Lines add up; an empty one empties the set.
            if (value.empty()) confinement.capabilities.clear();
            // Set for an empty value too: a unit that grants no capability is still bounded.
            bounded = true;
            std::istringstream names(value);
            for (std::string name; names >> name;) {
                if (!name.starts_with("CAP_")) throw std::runtime_error("not a capability: " + name);
                name.erase(0, 4);
                std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
                confinement.capabilities.push_back(name);
            }
        }
    }
    if (!bounded) throw std::runtime_error("the service unit sets no capability bounding set");
    // Zero is the field's initial value, so it stands for a missing line; a written limit of 0 is
    // refused as well.
    if (confinement.hardDescriptors == 0) throw std::runtime_error("the service unit sets no descriptor limit");
    return confinement;
}

std::uint64_t ServiceConfinement::launchedHardDescriptors() const {
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0) throw std::runtime_error("getrlimit");
    // An unlimited rlim_max is the type's largest value, so the unit's limit wins then.
    return std::min<std::uint64_t>(hardDescriptors, own.rlim_max);
}

std::vector<std::string> ServiceConfinement::launcherOptions() const {
    // Starts from nothing and adds back: net_admin and net_raw give "-all,+net_admin,+net_raw", an
    // empty list just "-all".
    std::string bounding = "-all";
    for (const auto& name : capabilities) bounding += ",+" + name;
    // The first "--" ends prlimit's options and the last one setpriv's, so the caller's program
    // and its arguments must follow directly.
    std::vector<std::string> command{
        "--nofile=" + std::to_string(softDescriptors) + ":" + std::to_string(launchedHardDescriptors()), "--",
        "/usr/bin/setpriv", "--bounding-set", bounding};
    if (noNewPrivileges) command.push_back("--no-new-privs");
    command.push_back("--");
    return command;
}

}  // namespace velora::testing

#include "VeloraHelper/tests/ServiceConfinement.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velora::testing {

namespace {

// The value of a "Key=value" line, or nothing.
bool valueOf(const std::string& line, const std::string& key, std::string& value) {
    if (!line.starts_with(key + "=")) return false;
    value = line.substr(key.size() + 1);
    return true;
}

}  // namespace

ServiceConfinement ServiceConfinement::ofUnit(const std::filesystem::path& unit) {
    std::ifstream in(unit);
    if (!in) throw std::runtime_error("no service unit at " + unit.string());
    ServiceConfinement confinement;
    bool bounded = false;
    std::string value;
    for (std::string line; std::getline(in, line);) {
        if (valueOf(line, "NoNewPrivileges", value)) {
            confinement.noNewPrivileges = value == "yes" || value == "true" || value == "1";
        } else if (valueOf(line, "CapabilityBoundingSet", value)) {
            if (value.starts_with("~")) throw std::runtime_error("an inverted bounding set: " + line);
            // Lines add up; an empty one empties the set.
            if (value.empty()) confinement.capabilities.clear();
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
    return confinement;
}

std::vector<std::string> ServiceConfinement::launcherOptions() const {
    std::string bounding = "-all";
    for (const auto& name : capabilities) bounding += ",+" + name;
    std::vector<std::string> command{"--bounding-set", bounding};
    if (noNewPrivileges) command.push_back("--no-new-privs");
    command.push_back("--");
    return command;
}

}  // namespace velora::testing

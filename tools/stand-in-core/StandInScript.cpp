/*
 * Finds a test's script near the configuration and turns its JSON into a StandInScript, where an
 * absent key keeps the healthy default and a value of the wrong type throws.
 */
#include "tools/stand-in-core/StandInScript.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace velora::standin {

StandInScript StandInScript::load(const std::filesystem::path& configuration) {
    StandInScript script;
    auto folder = configuration.parent_path();
    std::filesystem::path file;
    for (const auto& candidate : {folder / "stand-in.json", folder.parent_path() / "stand-in.json"}) {
        if (std::filesystem::is_regular_file(candidate)) {
            file = candidate;
            break;
        }
    }
    if (file.empty()) return script;

    std::ifstream input(file);
    // An empty or broken file throws here, so a present script is not mistaken for no script.
    nlohmann::json json = nlohmann::json::parse(input);
    if (!json.is_object()) throw std::runtime_error("stand-in.json is not an object");
    using std::chrono::milliseconds;
    script.listenDelay = milliseconds(json.value("listenDelayMs", 0));
    // Unset differs from 0: without the key the core does not end by the clock, with 0 it ends at
    // once.
    if (json.contains("exitAfterMs")) script.exitAfter = milliseconds(json.at("exitAfterMs").get<int>());
    script.exitStatus = json.value("exitStatus", 0);
    script.ignoreTerminate = json.value("ignoreSIGTERM", false);
    script.terminateDelay = milliseconds(json.value("terminateDelayMs", 0));
    if (json.contains("signalLog")) script.signalLog = json.at("signalLog").get<std::string>();
    if (json.contains("readOnSIGTERM")) script.readOnTerminate = json.at("readOnSIGTERM").get<std::string>();
    script.listen = json.value("listen", true);
    if (json.contains("listenPorts")) script.onlyPorts = json.at("listenPorts").get<std::vector<int>>();
    script.errorLines = json.value("stderr", std::vector<std::string>{});
    if (json.contains("pidFile")) script.pidFile = json.at("pidFile").get<std::string>();
    if (json.contains("forward")) {
        const auto& forward = json.at("forward");
        // at() throws without "source", so forwarding cannot be switched on with no address to
        // dial from.
        script.forwardSource = forward.at("source").get<std::string>();
        if (forward.contains("nameServers"))
            script.nameServers = forward.at("nameServers").get<std::vector<std::string>>();
    }
    script.leaveRoutes = json.value("leaveRoutes", false);
    if (json.contains("tunnelLog")) script.tunnelLog = json.at("tunnelLog").get<std::string>();
    return script;
}

}  // namespace velora::standin

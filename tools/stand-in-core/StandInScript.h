#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velora::standin {

// What a test asks of the stand-in core, read from "stand-in.json" in the configuration's folder or,
// failing that, in the folder above it (the daemon makes a fresh folder for every start, so a test
// that drives the daemon leaves its script one level up). Without a script the stand-in behaves like
// a healthy core: it listens on every inbound port at once and stops on SIGTERM.
struct StandInScript {
    std::chrono::milliseconds listenDelay{0};            // "listenDelayMs"
    std::optional<std::chrono::milliseconds> exitAfter;  // "exitAfterMs"
    int exitStatus = 0;                                  // "exitStatus"
    bool ignoreTerminate = false;                        // "ignoreSIGTERM"
    std::chrono::milliseconds terminateDelay{0};         // "terminateDelayMs": its time to end on SIGTERM
    // "signalLog": a file that gets a line "SIGTERM from <pid>" for every SIGTERM, those that come
    // while it takes its time to end among them, so a test sees who ended it, and "ended" once it
    // has taken that time, so a test sees that no kill cut it short
    std::optional<std::filesystem::path> signalLog;
    // "readOnSIGTERM": a file read on SIGTERM before ending, which may hold the stand-in for good
    std::optional<std::filesystem::path> readOnTerminate;
    bool listen = true;                            // "listen": false never listens
    std::optional<std::vector<int>> onlyPorts;     // "listenPorts": a subset of the inbound ports
    std::vector<std::string> errorLines;           // "stderr": written once the listeners are up
    std::optional<std::filesystem::path> pidFile;  // "pidFile": where to write the process id
    // "forward": {"source": "<address>"}: the proxy inbounds serve HTTP CONNECT and, with a "tun"
    // inbound, the stand-in sets up a tunnel device, its routes and a transparent redirect; every
    // target is dialled from this address. Without it the stand-in touches no network setting.
    std::optional<std::string> forwardSource;
    // "forward": {"nameServers": [...]}: where the stand-in looks names up (IPv4 addresses), as a
    // core has resolvers of its own; without it, the name servers of /etc/resolv.conf.
    std::optional<std::vector<std::string>> nameServers;
    bool leaveRoutes = false;  // "leaveRoutes": the tunnel's device and routes outlive the stand-in
    // "tunnelLog": a file that gets a line for every packet the routes bring into the tunnel (see
    // packetSummary), so a test sees what arrived through it.
    std::optional<std::filesystem::path> tunnelLog;

    // Throws std::runtime_error for a script that is present but malformed.
    static StandInScript load(const std::filesystem::path& configuration);
};

}  // namespace velora::standin

// A stand-in for the external proxy core in tests: same command line, loopback listeners for the
// configuration's inbound ports, scripted standard-error output, and a clean exit on SIGTERM.
#include "tools/stand-in-core/StandInScript.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velora::standin::StandInScript;

int usage() {
    std::cerr << "usage: stand-in-core run --disable-color -c <configuration>\n";
    return 2;
}

// The inbound ports the real core would listen on, in inbound order.
std::vector<int> inboundPorts(const nlohmann::json& configuration) {
    std::vector<int> ports;
    auto inbounds = configuration.find("inbounds");
    if (inbounds == configuration.end() || !inbounds->is_array()) return ports;
    for (const auto& inbound : *inbounds) {
        if (!inbound.is_object()) continue;
        auto port = inbound.find("listen_port");
        if (port != inbound.end() && port->is_number_integer() && *port > 0 && *port < 65536)
            ports.push_back(port->get<int>());
    }
    return ports;
}

int openListener(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 4 || args[0] != "run" || args[1] != "--disable-color" || args[2] != "-c") return usage();
    const std::string configurationPath = args[3];

    // SIGTERM is read from a descriptor so the loop below decides what it means.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_BLOCK, &terminate, nullptr);
    int signals = ::signalfd(-1, &terminate, SFD_CLOEXEC);

    nlohmann::json configuration;
    StandInScript script;
    try {
        std::ifstream input(configurationPath);
        if (!input) {
            std::cerr << "FATAL cannot read " << configurationPath << "\n";
            return 1;
        }
        configuration = nlohmann::json::parse(input);
        script = StandInScript::load(configurationPath);
    } catch (const std::exception& error) {
        std::cerr << "FATAL " << error.what() << "\n";
        return 1;
    }
    if (script.pidFile) std::ofstream(*script.pidFile) << ::getpid() << "\n";

    const auto started = Clock::now();
    const auto listenAt = started + script.listenDelay;
    std::vector<int> ports = inboundPorts(configuration);
    if (script.onlyPorts) ports = *script.onlyPorts;
    if (!script.listen) ports.clear();

    std::vector<int> listeners;
    bool listening = false;
    for (;;) {
        auto now = Clock::now();
        if (script.exitAfter && now >= started + *script.exitAfter) return script.exitStatus;
        if (!listening && now >= listenAt) {
            listening = true;
            for (int port : ports) {
                int fd = openListener(port);
                if (fd < 0) {
                    std::cerr << "FATAL listen tcp 127.0.0.1:" << port << ": " << std::strerror(errno) << "\n";
                    return 1;
                }
                listeners.push_back(fd);
            }
            for (const auto& line : script.errorLines) std::cerr << line << "\n";
            std::cerr.flush();
        }

        // Sleep until a signal, a connection, or the next scripted moment.
        auto next = Clock::time_point::max();
        if (!listening) next = listenAt;
        if (script.exitAfter) next = std::min(next, started + *script.exitAfter);
        int timeout = -1;
        if (next != Clock::time_point::max())
            timeout = static_cast<int>(
                std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));

        std::vector<pollfd> entries{{signals, POLLIN, 0}};
        for (int fd : listeners) entries.push_back({fd, POLLIN, 0});
        if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR) return 1;

        if (entries[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(signals, &info, sizeof info) == sizeof info && !script.ignoreTerminate) return 0;
        }
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (!(entries[i].revents & POLLIN)) continue;
            int connection = ::accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) ::close(connection);
        }
    }
}

// A stand-in for the external proxy core in tests: same command line, loopback listeners for the
// configuration's inbound ports, scripted standard-error output, and a clean exit on SIGTERM.
#include "tools/stand-in-core/Forwarder.h"
#include "tools/stand-in-core/NatRedirect.h"
#include "tools/stand-in-core/PacketSummary.h"
#include "tools/stand-in-core/StandInScript.h"
#include "tools/stand-in-core/TunnelDevice.h"

#include "platform/netconfig/ResolvConf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velora::UniqueFd;
using velora::standin::Forwarder;
using velora::standin::NatRedirect;
using velora::standin::StandInScript;
using velora::standin::TunnelDevice;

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

bool hasTunnelInbound(const nlohmann::json& configuration) {
    auto inbounds = configuration.find("inbounds");
    if (inbounds == configuration.end() || !inbounds->is_array()) return false;
    for (const auto& inbound : *inbounds)
        if (inbound.is_object() && inbound.value("type", "") == "tun") return true;
    return false;
}

// Where the stand-in looks names up: the script's servers, else the system's IPv4 ones. Throws
// std::runtime_error for a scripted server that is not an IPv4 address.
std::vector<in_addr> nameServers(const StandInScript& script) {
    std::vector<in_addr> servers;
    if (script.nameServers) {
        for (const auto& text : *script.nameServers) {
            in_addr address{};
            if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
                throw std::runtime_error("name server is not an IPv4 address: " + text);
            servers.push_back(address);
        }
        return servers;
    }
    try {
        for (const auto& server : velora::netconfig::ResolvConf::readNameServers("/")) {
            if (server.family != AF_INET) continue;
            in_addr address{};
            std::memcpy(&address, server.bytes.data(), sizeof address);
            servers.push_back(address);
        }
    } catch (const std::system_error&) {
        // Names then resolve nowhere; addresses still work.
    }
    return servers;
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

// One byte of `path`, for a read that may never return.
void readByte(const std::filesystem::path& path) {
    char byte;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file) [[maybe_unused]]
        auto got = ::read(file.get(), &byte, 1);
}

// As the real core's runtime does at its start: its soft descriptor limit raised to the hard one,
// through prlimit64 (a service's system call filter may well deny setrlimit).
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::prlimit(0, RLIMIT_NOFILE, nullptr, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::prlimit(0, RLIMIT_NOFILE, &limit, nullptr);
}

// Notes a SIGTERM's sender where the script asks.
void noteSignal(const StandInScript& script, const signalfd_siginfo& info) {
    if (script.signalLog) std::ofstream(*script.signalLog, std::ios::app) << "SIGTERM from " << info.ssi_pid << "\n";
}

// A core that takes its time to close its connections and put its network back; the SIGTERMs that
// come meanwhile are noted too.
void takeTimeToEnd(int signals, const StandInScript& script) {
    const auto until = Clock::now() + script.terminateDelay;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        pollfd entry{signals, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_until(until);
            return;
        }
        signalfd_siginfo info;
        if (ready > 0 && ::read(signals, &info, sizeof info) == sizeof info) noteSignal(script, info);
    }
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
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
    // Whoever reads the standard error (the helper keeps it for its DNS failure log in some modes),
    // the reason of an early end also goes beside the pid file, where a test can show it.
    const auto fatal = [&script](const std::string& reason) {
        std::cerr << "FATAL " << reason << "\n";
        if (script.pidFile)
            std::ofstream(std::filesystem::path(*script.pidFile).replace_extension(".stderr"), std::ios::app)
                << "FATAL " << reason << "\n";
        return 1;
    };

    const auto started = Clock::now();
    const auto listenAt = started + script.listenDelay;
    std::vector<int> ports = inboundPorts(configuration);
    if (script.onlyPorts) ports = *script.onlyPorts;
    if (!script.listen) ports.clear();

    // The network lab's additions, only when the script asks to forward.
    std::optional<Forwarder> forwarder;
    std::unique_ptr<TunnelDevice> tunnel;
    std::unique_ptr<NatRedirect> redirect;
    UniqueFd transparent;
    if (script.forwardSource) {
        try {
            forwarder.emplace(*script.forwardSource, nameServers(script));
        } catch (const std::exception& error) {
            return fatal(error.what());
        }
        if (hasTunnelInbound(configuration)) {
            try {
                tunnel = std::make_unique<TunnelDevice>(Forwarder::bypassMark);
                transparent = UniqueFd(openListener(0));
                sockaddr_in bound{};
                socklen_t length = sizeof bound;
                if (!transparent || ::getsockname(transparent.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
                    throw std::runtime_error("transparent listener");
                redirect = std::make_unique<NatRedirect>(ntohs(bound.sin_port), Forwarder::bypassMark);
            } catch (const std::exception& error) {
                return fatal(error.what());
            }
            if (script.leaveRoutes) tunnel->leaveBehind();
        }
    }

    std::vector<int> listeners;
    bool listening = false;
    for (;;) {
        auto now = Clock::now();
        if (script.exitAfter && now >= started + *script.exitAfter) return script.exitStatus;
        if (!listening && now >= listenAt) {
            listening = true;
            for (int port : ports) {
                int fd = openListener(port);
                const int error = errno;
                if (fd < 0) return fatal("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(error));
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

        std::vector<pollfd> entries{
            {signals, POLLIN, 0}, {transparent.get(), POLLIN, 0}, {tunnel ? tunnel->descriptor() : -1, POLLIN, 0}};
        for (int fd : listeners) entries.push_back({fd, POLLIN, 0});
        if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR) return 1;

        if (entries[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(signals, &info, sizeof info) == sizeof info) {
                noteSignal(script, info);
                if (!script.ignoreTerminate) {
                    if (script.readOnTerminate) readByte(*script.readOnTerminate);
                    takeTimeToEnd(signals, script);
                    if (script.signalLog) std::ofstream(*script.signalLog, std::ios::app) << "ended\n";
                    return 0;
                }
            }
        }
        if (entries[1].revents & POLLIN) {
            UniqueFd connection(::accept4(transparent.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) forwarder->serveRedirected(std::move(connection));
        }
        if (entries[2].revents & POLLIN) {
            // What the routes bring into the tunnel past the redirect (datagrams, DNS queries among
            // them) goes no further; a test may ask where each was going.
            std::uint8_t packet[65536];
            ssize_t size = 0;
            while ((size = ::read(tunnel->descriptor(), packet, sizeof packet)) > 0) {
                if (script.tunnelLog)
                    std::ofstream(*script.tunnelLog, std::ios::app)
                        << velora::standin::packetSummary(packet, static_cast<std::size_t>(size)) << "\n";
            }
        }
        for (std::size_t i = 3; i < entries.size(); ++i) {
            if (!(entries[i].revents & POLLIN)) continue;
            UniqueFd connection(::accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (connection && forwarder) forwarder->serveProxy(std::move(connection));
        }
    }
}

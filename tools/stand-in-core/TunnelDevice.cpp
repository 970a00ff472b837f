/*
 * Builds a tunnel interface by opening /dev/net/tun and running the ip tool for addresses, rules
 * and routes. The constructor picks a free name, reads the present default gateway, attaches the
 * device and then configures it; a step that fails ends in an exception. The bypass mark and table
 * tie set-up to removal, since the same values must be given to delete the rule.
 */
#include "tools/stand-in-core/TunnelDevice.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velora::standin {
namespace {

// True only when the tool ran and exited with 0. No shell is involved, so each argument arrives as
// it stands.
bool ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/sbin/ip");
    std::vector<char*> argv;
    // argv points into the strings of `arguments`, which must not change until the spawn is done.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int error = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void require(bool done, const std::string& step) {
    if (!done) throw std::runtime_error("tunnel set-up failed: " + step);
}

// The gateway of the IPv4 default route: "default via <gateway> dev ...".
std::string defaultGateway() {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("/usr/sbin/ip -4 route show default", "r"), ::pclose);
    if (!pipe) return {};
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe.get())) {
        std::string text(line.data());
        const auto via = text.find(" via ");
        if (via == std::string::npos) continue;
        const auto start = via + 5;
        return text.substr(start, text.find(' ', start) - start);
    }
    return {};
}

}  // namespace

TunnelDevice::TunnelDevice(std::uint32_t bypassMark) : mark_(std::to_string(bypassMark)) {
    for (int n = 7; name_.empty(); ++n) {
        std::string candidate = "utun" + std::to_string(n);
        if (::if_nametoindex(candidate.c_str()) == 0) name_ = candidate;
    }
    const std::string gateway = defaultGateway();
    require(!gateway.empty(), "no IPv4 default route");
    device_ = UniqueFd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    require(device_ && ::ioctl(device_.get(), TUNSETIFF, &request) == 0, "device");
    // A throwing constructor runs no destructor, so a half-made set-up is undone here.
    try {
        configure(gateway);
    } catch (...) {
        remove();
        throw;
    }
}

void TunnelDevice::configure(const std::string& gateway) const {
    const std::string table = std::to_string(bypassTable);
    require(ip({"addr", "add", "172.29.239.1/30", "dev", name_}) &&
                ip({"-6", "addr", "add", "fdfe:dcba:9876::1/126", "dev", name_, "nodad"}) &&
                ip({"link", "set", name_, "up"}),
            "addresses");
    // The table number is also the rule's preference: 77 comes before the main table's 32766, so
    // marked sockets are matched before the routes below apply.
    require(ip({"route", "add", "default", "via", gateway, "table", table}) &&
                ip({"rule", "add", "fwmark", mark_, "lookup", table, "pref", table}),
            "bypass route");
    // A /1 is more specific than a default route, so the two halves win without replacing it.
    require(ip({"route", "add", "0.0.0.0/1", "dev", name_}) && ip({"route", "add", "128.0.0.0/1", "dev", name_}) &&
                ip({"-6", "route", "add", "::/1", "dev", name_}) &&
                ip({"-6", "route", "add", "8000::/1", "dev", name_}),
            "routes");
}

void TunnelDevice::leaveBehind() {
    leave_ = true;
    ::ioctl(device_.get(), TUNSETPERSIST, 1);
}

TunnelDevice::~TunnelDevice() {
    if (!leave_) remove();
}

// Results are ignored because some steps may not have been made. The rule and the table are not
// bound to the link and need their own removal.
void TunnelDevice::remove() const {
    ip({"link", "del", name_});
    ip({"rule", "del", "fwmark", mark_, "lookup", std::to_string(bypassTable)});
    ip({"route", "flush", "table", std::to_string(bypassTable)});
}

}  // namespace velora::standin

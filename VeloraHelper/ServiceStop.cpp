#include "VeloraHelper/ServiceStop.h"

#include <poll.h>
#include <signal.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <string>

#include "platform/files/Files.h"
#include "runtime/UniqueFd.h"

namespace velora {

namespace {

// A process's cgroup file names one line a hierarchy; a few hundred bytes on any system.
constexpr std::size_t maximumCgroupBytes = 64 * 1024;

// The path of the line of `cgroups` whose controllers field is `controllers`: empty for the unified
// hierarchy, "name=systemd" for the manager's named v1 one.
std::optional<std::string_view> groupIn(std::string_view cgroups, std::string_view controllers) {
    while (!cgroups.empty()) {
        const auto end = cgroups.find('\n');
        const std::string_view line = cgroups.substr(0, end);
        cgroups = end == std::string_view::npos ? std::string_view() : cgroups.substr(end + 1);
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second != std::string_view::npos && line.substr(first + 1, second - first - 1) == controllers)
            return line.substr(second + 1);
    }
    return std::nullopt;
}

// The manager keeps a unit's processes in the unified hierarchy wherever that is its own, whether or
// not it runs v1 controllers beside it. Where it runs on v1 alone, a unified hierarchy mounted
// beside it holds every process at its root: "/" tells nothing of a unit there, its named one does.
// No unit is ever at a root, so "/" tells nothing on the named line either (a container with a
// private cgroup namespace shows it for every process).
std::optional<std::string_view> serviceGroupIn(std::string_view cgroups) {
    if (auto unified = groupIn(cgroups, ""); unified && *unified != "/") return unified;
    if (auto named = groupIn(cgroups, "name=systemd"); named && *named != "/") return named;
    return std::nullopt;
}

bool ended(int pidfd) {
    pollfd exited{pidfd, POLLIN, 0};
    return ::poll(&exited, 1, 0) > 0;
}

}  // namespace

std::string readCgroupFile(const std::string& process) {
    const Bytes bytes = files::readAll("/proc/" + process + "/cgroup", maximumCgroupBytes);
    return std::string(bytes.begin(), bytes.end());
}

bool sameServiceGroup(std::string_view ours, std::string_view theirs) {
    const auto own = serviceGroupIn(ours);
    const auto other = serviceGroupIn(theirs);
    return own && other && !own->empty() && *own == *other;
}

int stopService(std::string_view pid, std::chrono::milliseconds bound, const CgroupReader& readCgroup) {
    if (pid.empty()) return 0;  // the helper has ended already: the manager knows no main process
    pid_t number = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
    if (error != std::errc() || end != pid.data() + pid.size() || number <= 0) return 1;
    // Through its descriptor, so the wait is for this process whatever takes its number after it.
    const UniqueFd helper(::pidfd_open(number, 0));
    if (!helper) return errno == ESRCH ? 0 : 1;
    // Its group is read while the descriptor holds the process: when it has not ended after the
    // read, the file read was its own, not that of a later process of the same number.
    std::string ours;
    std::string theirs;
    try {
        ours = readCgroup("self");
        theirs = readCgroup(std::to_string(number));
    } catch (const std::exception&) {
        return ended(helper.get()) ? 0 : 1;
    }
    if (ended(helper.get())) return 0;
    // Without a group of its own this stop cannot tell the unit's processes from others.
    const auto own = serviceGroupIn(ours);
    if (!own || own->empty()) return 1;
    // Another process took the number of a helper that has ended.
    if (!sameServiceGroup(ours, theirs)) return 0;
    if (::pidfd_send_signal(helper.get(), SIGTERM, nullptr, 0) != 0) return errno == ESRCH ? 0 : 1;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 1;
        pollfd exited{helper.get(), POLLIN, 0};
        const int ready = ::poll(&exited, 1, static_cast<int>(left.count()));
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return 1;
    }
}

}  // namespace velora

#include "platform/socket/PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>

// glibc 2.36 declares this without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace velora::socket {
namespace {

// The kernel answers this since Linux 6.5; older headers lack the name.
constexpr int peerPidfdOption = 77;

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot.
std::optional<unsigned long long> startTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22) return std::stoull(field);
    return std::nullopt;
}

}  // namespace

std::optional<PeerProcess> PeerProcess::of(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;

    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, peerPidfdOption, &pidfd, &length) == 0 && pidfd >= 0)
        return PeerProcess(credentials.uid, credentials.pid, UniqueFd(pidfd));

    // Older kernels: open a descriptor by pid and make sure the pid did not change hands meanwhile.
    auto before = startTime(credentials.pid);
    UniqueFd opened(pidfd_open(credentials.pid, 0));
    auto after = startTime(credentials.pid);
    if (!opened || !before || before != after) return std::nullopt;
    return PeerProcess(credentials.uid, credentials.pid, std::move(opened));
}

bool PeerProcess::isAlive() const {
    pollfd entry{pidfd_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;  // a process descriptor turns readable when the process ends
}

std::optional<UniqueFd> PeerProcess::openImage() const {
    if (!isAlive()) return std::nullopt;
    UniqueFd image(::open(("/proc/" + std::to_string(pid_) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    // Alive after the open too: the image opened belongs to this process, not to a pid's new owner.
    if (!image || !isAlive()) return std::nullopt;
    return image;
}

}  // namespace velora::socket

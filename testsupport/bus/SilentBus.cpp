#include "testsupport/bus/SilentBus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velora::testing {

SilentBus::SilentBus(const std::filesystem::path& systemRoot)
    : path_(systemRoot / "run/dbus/system_bus_socket"), socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!socket_) throw std::system_error(errno, std::generic_category(), "socket");
    std::filesystem::create_directories(path_.parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // Connections wait in the backlog, connected as far as their side can tell, and are never read.
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 4096) != 0)
        throw std::system_error(errno, std::generic_category(), "bind " + path_.string());
}

bool SilentBus::called(std::chrono::milliseconds limit) const {
    // A connection waiting in the backlog makes the listening socket readable.
    pollfd waiting{socket_.get(), POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
}

int SilentBus::hangUp(std::chrono::milliseconds limit) const {
    if (!called(limit)) return 0;
    int count = 0;
    for (;;) {
        const UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) return count;
        ++count;
        pollfd more{socket_.get(), POLLIN, 0};
        if (::poll(&more, 1, 0) != 1) return count;
    }
}

SilentBus::~SilentBus() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace velora::testing

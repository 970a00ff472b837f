/*
 * Finds out whether loopback ports accept TCP connections and turns the answers for a list of
 * listeners, together with the elapsed time, into ready, waiting or timed out. The verdict gets
 * its probe as a function, so it can be decided without real sockets. Nothing is kept between
 * calls.
 */
#include "VeloraShared/LocalListenerReadiness/LocalListenerReadiness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velora::LocalListenerReadiness {
namespace {

constexpr int kConnectWaitMilliseconds = 20;

// Closes the probe socket on every path.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

const std::vector<Listener>& StartupState::pending() const {
    // A shared empty vector lets the function return a reference for states that hold no list.
    static const std::vector<Listener> none;
    const auto* timedOut = std::get_if<TimedOut>(&value_);
    return timedOut ? timedOut->pending : none;
}

bool isListening(std::int64_t port) {
    // Must come before the cast to 16 bits, where 65616 would wrap to port 80.
    if (port < 1 || port > 65535) return false;
    const Socket socket;
    if (socket.fd() < 0) return false;
    if (::fcntl(socket.fd(), F_SETFL, O_NONBLOCK) != 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) return false;
    pollfd descriptor{socket.fd(), POLLOUT, 0};
    if (::poll(&descriptor, 1, kConnectWaitMilliseconds) <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // A refused connect wakes poll as well, so the socket's pending error decides: 0 means
    // connected.
    return ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

StartupState startupState(const std::vector<Listener>& listeners, double elapsed,
                          const std::function<bool(std::int64_t)>& listening, double limit) {
    std::vector<Listener> pending;
    for (const Listener& listener : listeners) {
        if (!listening(listener.port)) pending.push_back(listener);
    }
    if (pending.empty()) return StartupState::ready();
    // Written as a negated "less than" because comparisons with NaN are false: a NaN elapsed time
    // ends here instead of waiting forever.
    if (!(elapsed < limit)) return StartupState::timedOut(std::move(pending));
    return StartupState::waiting();
}

}  // namespace velora::LocalListenerReadiness

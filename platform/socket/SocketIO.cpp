/*
 * Helpers for local stream sockets: they create one, make a connected one non-blocking, wait for
 * an event up to an absolute deadline, and send without raising SIGPIPE. Only the creating call
 * hands out ownership; the others borrow a descriptor that stays the caller's.
 */
#include "platform/socket/SocketIO.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace velora::socket {

UniqueFd makeLocalStreamSocket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool prepareConnected(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    const int descriptorFlags = ::fcntl(fd, F_GETFD);
    return descriptorFlags >= 0 && ::fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) == 0;
}

WaitOutcome waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            const double remaining = *deadline - uptimeNow();
            if (!(remaining > 0)) return WaitOutcome::timeout;
            // With 0.05 s left this gives 0.05 * 1000 + 1 = 51 ms. The cap is needed because
            // converting a double beyond INT_MAX to int is undefined.
            timeoutMs = static_cast<int>(std::min(remaining * 1000 + 1, static_cast<double>(INT_MAX)));
        }
        pollfd entry{fd, events, 0};
        const int result = ::poll(&entry, 1, timeoutMs);
        if (result < 0) {
            if (errno == EINTR) continue;
            return WaitOutcome::failed;
        }
        if (result == 0) return WaitOutcome::timeout;
        // When data and a hang-up are reported together, ready wins, so the last bytes can still
        // be read.
        return (entry.revents & events) != 0 ? WaitOutcome::ready : WaitOutcome::closed;
    }
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t count) {
    return ::send(fd, data, count, MSG_NOSIGNAL);
}

}  // namespace velora::socket

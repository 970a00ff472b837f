/*
 * Gives socket tests raw endpoints for both sides of a local stream connection, so that a test can
 * play server or client by hand. The functions that open a connection return a UniqueFd the test
 * owns, while those that accept, watch or write only borrow a plain descriptor. Listening and
 * connecting both build their address through LegacyRPCChannel::address, so a path means the same
 * here as to the channel.
 */
#include "VeloraShared/LegacyRPC/tests/SocketTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"
#include "platform/socket/SocketIO.h"

namespace velora::testing {

std::string ownRequirement() {
    const auto hash = codesign::codeDirectoryHash("/proc/self/exe", true);
    if (!hash) throw std::runtime_error("the test program is not signed");
    return codesign::Requirement(*hash).text();
}

UniqueFd listenAt(const std::string& path, int backlog) {
    const sockaddr_un address = LegacyRPCChannel::address(path);
    // A socket file left at the path would make bind fail with EADDRINUSE, so it is unlinked
    // before binding.
    auto fd = socket::makeLocalStreamSocket();
    ::unlink(path.c_str());
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        throw std::runtime_error("cannot listen at " + path);
    }
    return fd;
}

UniqueFd acceptOne(int listener) {
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

UniqueFd connectTo(const std::string& path) {
    const sockaddr_un address = LegacyRPCChannel::address(path);
    auto fd = socket::makeLocalStreamSocket();
    if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
    return fd;
}

bool closedByPeerWithin(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte = 0;
    // poll also wakes for pending data, so only a recv of 0 counts as the close; a waiting byte or
    // a reset gives false.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A stream socket may take only part of the buffer, so the loop resumes at the first
        // unsent byte.
        const ssize_t n = socket::sendNoSignal(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace velora::testing

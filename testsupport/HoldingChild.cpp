/*
 * Starts a child process and blocks until that child reports through a pipe that it holds its
 * resource. One byte means success, while end of file or an expired limit becomes an exception.
 */
#include "testsupport/HoldingChild.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velora::testing {

HoldingChild::HoldingChild(uid_t uid, gid_t gid, ChildProgram program, std::chrono::milliseconds limit) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    // The child gets the write end as descriptor 3 by dup2, which drops close-on-exec, so it
    // survives the exec.
    program.descriptors.emplace_back(3, ready[1]);
    try {
        child_.emplace(uid, gid, program);
    } catch (...) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw;
    }
    ::close(ready[1]);
    // The child's end closes when it exits, so a failed child ends the wait at once.
    pollfd entry{ready[0], POLLIN, 0};
    int polled = 0;
    while ((polled = ::poll(&entry, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    char byte = 0;
    // A child that exits unannounced makes the pipe readable at end of file, so read gives 0.
    const ssize_t n = polled == 1 ? ::read(ready[0], &byte, 1) : 0;
    ::close(ready[0]);
    // Throwing here destroys child_, which kills and reaps a child still running.
    if (n != 1)
        throw std::runtime_error(polled == 0 ? "the holding child did not take hold in time"
                                             : "the holding child ended before it took hold");
}

}  // namespace velora::testing

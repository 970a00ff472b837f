#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/socket/UptimeClock.h"
#include "runtime/UniqueFd.h"

namespace velora::socket {

// A local stream socket, close-on-exec from its creation; invalid on failure (errno set).
UniqueFd makeLocalStreamSocket();

// Makes a connected socket non-blocking and close-on-exec; false (errno set) on failure.
bool prepareConnected(int fd);

enum class WaitOutcome {
    ready,    // one of the awaited events
    timeout,  // the deadline passed before or during the wait
    closed,   // only hang-up or error conditions
    failed,   // poll itself failed
};

// Waits for `events` (POLLIN or POLLOUT) until the deadline, recomputing the time left after an
// interrupted poll. The poll time-out is the time left in milliseconds plus one, so a wait never
// ends just before its deadline.
WaitOutcome waitFor(int fd, short events, Deadline deadline);

// send(2) with MSG_NOSIGNAL: a peer that went away gives EPIPE instead of a signal.
ssize_t sendNoSignal(int fd, const void* data, std::size_t count);

}  // namespace velora::socket

#pragma once

#include "runtime/UniqueFd.h"

#include <sys/types.h>

#include <optional>

namespace velora::socket {

// The process at the other end of a connected local socket, pinned by a process descriptor so
// that a later check can never land on another process that reused the pid.
class PeerProcess {
public:
    // No value when the peer's credentials or a descriptor for it cannot be had.
    static std::optional<PeerProcess> of(int socket);

    uid_t effectiveUID() const { return uid_; }
    pid_t pid() const { return pid_; }

    // Still the same, living process.
    bool isAlive() const;

    // The image the peer runs now, opened while the peer is still this living process; no value
    // when it is gone or its image cannot be opened (an unprivileged caller cannot open a root
    // process's image).
    std::optional<UniqueFd> openImage() const;

private:
    PeerProcess(uid_t uid, pid_t pid, UniqueFd pidfd) : uid_(uid), pid_(pid), pidfd_(std::move(pidfd)) {}

    uid_t uid_;
    pid_t pid_;
    UniqueFd pidfd_;
};

}  // namespace velora::socket

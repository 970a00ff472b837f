#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/UniqueFd.h"

namespace velora::socket {

// A local stream socket listening at `path`, owned by `owner` (and the caller's group) with `mode`.
// It is bound under a name of its own in the same folder and renamed into place once it listens
// with its owner and mode, so a client that finds the path can connect at once; a socket already at
// the path is replaced. Throws std::system_error.
UniqueFd listenAt(const std::string& path, uid_t owner, mode_t mode, int backlog);

}  // namespace velora::socket

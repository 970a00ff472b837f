#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "runtime/UniqueFd.h"
#include "testsupport/Eventually.h"

namespace velora::testing {

// The requirement text of the running test program (the build signed it).
std::string ownRequirement();

// A plain listening local socket, for playing a server by hand.
UniqueFd listenAt(const std::string& path, int backlog = 8);
UniqueFd acceptOne(int listener);
// A plain blocking client socket connected to `path`; invalid when the connect fails.
UniqueFd connectTo(const std::string& path);

// Whether the peer closes the connection (end of file with no data first) within the time.
bool closedByPeerWithin(int fd, std::chrono::milliseconds timeout);

// Writes all bytes or fails the calling test.
void writeAll(int fd, const std::string& bytes);

}  // namespace velora::testing
